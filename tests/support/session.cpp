/*
 * Drives the program under a private X server and turns its rendered sound back into clip names.
 * session_prepare fills the directory, the clips and the render path; a start function launches
 * server and program; session_end stops both, after which the render can be analysed. Each clip is
 * a tone of its own pitch, so the pitch of a burst identifies the clip. The Session carries all
 * state between the calls, and session_cleanup releases what is left of it.
 */
#include "support/session.h"

#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

bool session_start(Session &session, const std::vector<std::string> &args,
                   const std::string &openal_config, WarmUpKey warm_up,
                   const std::vector<std::string> &env, double timeout)
{
    if (session.server.pid <= 0 && !xserver_start(session.server)) {
        session.failure = "Xvfb did not start";
        return false;
    }
    // CLATTERQUILL_WAV_DIR has no '=', so program_start unsets it. The caller's changes are
    // appended after these and applied in order, so they win.
    std::vector<std::string> changes = {"ALSOFT_CONF=" + openal_config, "CLATTERQUILL_WAV_DIR",
                                        xserver_display_env(session.server)};
    changes.insert(changes.end(), env.begin(), env.end());
    session.run = program_start(args, changes);
    // On failure the server and the program are left as they are, so the error file can still be
    // read; session_cleanup stops them.
    if (!xserver_wait_recording(session.server, session.run.err_path, warm_up.logged,
                                warm_up.keycode, timeout)) {
        session.failure = std::string("the program wrote no \"") + warm_up.logged +
                          "\" line within " + std::to_string((int)timeout) + " s";
        return false;
    }
    return true;
}

bool session_end(Session &session, double linger)
{
    usleep((useconds_t)(linger * 1e6));
    // Sampled before the server stops, because stopping it ends the program.
    bool running = program_running(session.run);
    // Taken before xserver_stop, so exit_seconds includes the time that call needs.
    double stopped = monotonic_seconds();
    xserver_stop(session.server);
    if (session.run.pid > 0) {
        session.result = program_wait(session.run, 15);
        session.exit_seconds = monotonic_seconds() - stopped;
        // Marks the child as reaped, so that session_cleanup does not wait for or kill a pid that
        // may belong to another process by then.
        session.run.pid = -1;
    }
    return running;
}

void session_cleanup(Session &session)
{
    xserver_stop(session.server);
    // A timeout of 0 kills a program that still runs at once; the call also reaps it and removes
    // its output directory.
    if (session.run.pid > 0)
        program_wait(session.run, 0);
    if (!session.dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(session.dir, ignored);
    }
}

void write_tone_clips(const std::string &dir, std::span<const ClipTone> tones, double seconds)
{
    // Makes one level only: the parent of dir has to exist.
    std::filesystem::create_directory(dir);
    for (const ClipTone &clip : tones)
        write_sound(dir + "/" + clip.name + ".wav", tone(clip.hz, seconds, 48000, 0.6));
}

std::string tone_of(const Burst &burst, std::span<const ClipTone> tones)
{
    // The first match wins, so the pitches of a set must lie well apart: a 440 Hz tone claims
    // everything between 396 and 484 Hz.
    for (const ClipTone &clip : tones)
        if (std::fabs(burst.hz - clip.hz) < clip.hz * 0.1)
            return clip.name;
    return "? (" + std::to_string((int)burst.hz) + " Hz)";
}

std::vector<std::string> tones_heard(const std::vector<Burst> &bursts,
                                     std::span<const ClipTone> tones)
{
    std::vector<std::string> names;
    for (const Burst &burst : bursts)
        names.push_back(tone_of(burst, tones));
    return names;
}

std::vector<Burst> render_bursts(const std::string &wav)
{
    RenderedAudio audio = read_rendered_wav(wav);
    // EXPECT_EQ records the failure but does not return, hence the separate test below.
    EXPECT_EQ(audio.channels, 2) << wav;
    if (audio.channels != 2)
        return {};
    return find_bursts(audio);
}

std::vector<std::string> tones_rendered(const std::string &wav, std::span<const ClipTone> tones)
{
    return tones_heard(render_bursts(wav), tones);
}

void session_prepare(Session &session, const char *tag, std::span<const ClipTone> tones,
                     double clip_seconds, bool render)
{
    session.dir = make_temp_dir(tag);
    session.clips = session.dir + "/clips";
    write_tone_clips(session.clips, tones, clip_seconds);
    session.wav = render ? session.dir + "/out.wav" : "";
}

bool session_start_verbose(Session &session, const std::string &program,
                           const std::vector<std::string> &options,
                           const std::string &openal_config, const std::vector<std::string> &env,
                           double timeout)
{
    // An empty program stays as argv[0], where program_start puts the built binary.
    std::vector<std::string> args = {program, "-v"};
    args.insert(args.end(), options.begin(), options.end());
    bool recording = session_start(session, args, openal_config, WARM_UP_F12, env, timeout);
    EXPECT_TRUE(recording) << session.failure << "\n" << read_file(session.run.err_path);
    usleep(300000); // the warm-up taps still under way settle
    return recording;
}

bool session_start_program(Session &session, const std::vector<std::string> &options,
                           const std::vector<std::string> &env)
{
    // Needs session_prepare first: the configuration goes into session.dir, and session.wav
    // decides whether there is a render.
    std::string config = write_openal_config(session.dir, session.wav, "", "sample-type = int16");
    std::vector<std::string> with_clips = {"-p", session.clips};
    with_clips.insert(with_clips.end(), options.begin(), options.end());
    return session_start_verbose(session, "", with_clips, config, env);
}

void session_press_key(XServer &server, int keycode)
{
    xserver_hold_key(server, keycode, 0.12, 0.2);
}

void session_press_button(XServer &server, int button)
{
    xserver_hold_button(server, button, 0.12, 0.2);
}
