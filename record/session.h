// A recording session: the microphone records while the input back end's
// key events are heard (and nothing plays); at the end the recording is
// lined up with the events, cut into strikes and checked for the faults a
// user can mend (a silent microphone, a noisy room, a keyboard not heard,
// too few presses). The command line and the tray's window both run it.
#pragma once

#include "record/cutter.h"
#include "record/guide.h"
#include "record/microphone.h"

#include <string>
#include <vector>

// Quieter than this throughout, the microphone records nothing: muted, or
// its level turned all the way down.
constexpr double SILENT_DB = -60;
// The strikes must stand this far above the room's floor to be cut clean.
constexpr double NOISE_MARGIN_DB = 15;
// Recorded on after the last key, for its sound to fade: this much of the
// recording itself, however late the microphone's buffers hand it over
// (a busy machine's sound server may hold back a second of it), but no
// longer than TAIL_WAIT_S.
constexpr double TAIL_S = 0.5;
constexpr double TAIL_WAIT_S = 5;
// A session this long has keys enough, and its recording (5.5 MiB a minute,
// four times that while it is cut) stays well within a desktop's memory.
constexpr double SESSION_LIMIT_S = 600;

struct RecordSession {
    Microphone microphone;
    std::vector<short> samples;  // the recording
    std::vector<KeyEvent> events; // in the order heard
    GuideCounts counts;
    long events_lost; // heard while the session's buffer was full
    size_t finish_samples; // the recording's length when finishing began
    double finish_began;   // on the monotonic clock; 0 while not finishing
};

// Opens the microphone (null: the default input) and starts listening to
// the keyboard through KeyListener. False with a message, nothing started.
bool session_start(RecordSession *session, const char *device, std::string *error);
// Takes in what was recorded and heard since the last call: call it every
// few tens of milliseconds. False with a message when the microphone failed.
bool session_poll(RecordSession *session, std::string *error);
// Stops listening and closes the microphone; what was taken in stays.
void session_stop(RecordSession *session);
// The loudest sample so far, in dBFS (-inf for nothing but zeros); of the
// last seconds only, when given.
double session_peak_db(const RecordSession &session, double seconds = 0);
// Whether the session has run for SESSION_LIMIT_S.
bool session_full(const RecordSession &session);
// Finishing: the keys typed so far are the session's; it records on until
// session_tail_recorded.
void session_finish_begin(RecordSession *session);
bool session_finishing(const RecordSession &session);
bool session_tail_recorded(const RecordSession &session);

struct SessionCut {
    std::vector<float> audio;      // the recording, high-passed
    std::vector<Strike> strikes;   // kept, at most MAX_VARIANTS per key and state
    std::vector<Borrowed> borrowed;
    std::vector<std::string> notes; // what was left out or borrowed, for the user
};
// Cuts a stopped session. False with the message for the user when no set
// can be made of it; *cut is then empty.
bool session_cut(RecordSession *session, SessionCut *cut, std::string *error);
// "X RECORD on display :0" or "the kernel's input devices": for messages.
std::string session_input_named();
