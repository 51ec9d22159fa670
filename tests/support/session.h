// The built program under a private X server, with events injected through
// XTest and its sound rendered by OpenAL Soft's wave writer into a file
// that the test analyses afterwards.
#pragma once

#include "support/openal_config.h"
#include "support/program.h"
#include "support/xserver.h"

#include <span>
#include <string>
#include <vector>

struct Session {
    std::string dir, clips, wav; // the test's: wav is the render, "" for none
    XServer server;
    ProgramRun run{-1, "", ""};
    ProgramResult result{-1, "", ""};
    double exit_seconds = -1; // from stopping the X server to the program's exit
    std::string failure;      // why session_start gave false
};

// The key tapped until the program records: one without a clip, and the
// line that its play writes under -v.
struct WarmUpKey {
    int keycode;
    const char *logged;
};
constexpr WarmUpKey WARM_UP_F12 = {96, "scancode 88/"};

// Starts Xvfb (unless session.server already runs), then the program with args (argv[0] empty: the built
// program), ALSOFT_CONF at openal_config, DISPLAY at the server, no
// CLATTERQUILL_WAV_DIR and the changes in env; taps the warm-up key until
// the program records. False, with session.failure set, when Xvfb does not
// start or the program does not record within timeout seconds.
bool session_start(Session &session, const std::vector<std::string> &args,
                   const std::string &openal_config, WarmUpKey warm_up,
                   const std::vector<std::string> &env = {}, double timeout = 15);
// Lets the last clip render for linger seconds, then stops the X server,
// which ends the program, and collects its result. True when the program
// was still running until then.
bool session_end(Session &session, double linger);
// Stops what still runs and removes session.dir.
void session_cleanup(Session &session);

// A clip that is a tone of its own pitch, so that a burst in the render
// tells which clip sounded.
struct ClipTone {
    const char *name;
    double hz;
};
// Writes each tone as NAME.wav into dir, which it makes.
void write_tone_clips(const std::string &dir, std::span<const ClipTone> tones, double seconds);
// The tone within a tenth of the burst's pitch, or "? (N Hz)".
std::string tone_of(const Burst &burst, std::span<const ClipTone> tones);
std::vector<std::string> tones_heard(const std::vector<Burst> &bursts,
                                     std::span<const ClipTone> tones);
// The bursts of a stereo render; fails the test when the file is not one.
std::vector<Burst> render_bursts(const std::string &wav);
// The tones heard in a render, in order.
std::vector<std::string> tones_rendered(const std::string &wav, std::span<const ClipTone> tones);

// A session of the built program playing tone clips: a fresh session.dir
// (named after tag) with the tones in session.dir/clips, and session.wav
// there too when render, else "" (OpenAL Soft's null backend).
void session_prepare(Session &session, const char *tag, std::span<const ClipTone> tones,
                     double clip_seconds, bool render);
// Starts program (a path; "" for the built clatterquill) with -v and the
// options, on the X server of the session (started first unless it runs),
// with OpenAL Soft's configuration at openal_config and the changes in env;
// waits until it records and the warm-up taps have settled. Fails the test
// when it does not record within timeout seconds.
bool session_start_verbose(Session &session, const std::string &program,
                           const std::vector<std::string> &options,
                           const std::string &openal_config,
                           const std::vector<std::string> &env = {}, double timeout = 15);
// The built clatterquill with -p session.clips and the options, the wave
// writer rendering 16-bit samples into session.wav.
bool session_start_program(Session &session, const std::vector<std::string> &options = {},
                           const std::vector<std::string> &env = {});
// Press, hold, release and pause: far enough apart that two clips never
// overlap.
void session_press_key(XServer &server, int keycode);
void session_press_button(XServer &server, int button);
