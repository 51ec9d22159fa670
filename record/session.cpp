/*
 * Records the microphone and the key events side by side, then turns the two into strikes fit for
 * a clip set. session_start opens the microphone and hooks the listener, repeated session_poll
 * calls move sound and events into the RecordSession, session_finish_begin marks where the tail
 * starts, and session_stop comes before session_cut. Events cross from the back end's thread
 * through the static buffer Heard, under its lock; there is one such buffer and one listener hook,
 * so one session runs at a time. Failures come back as a message in *error.
 */
#include "record/session.h"

#include "capture/capture.h"
#include "engine/audio.h"
#include "frame/options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

// How long a microphone may take to give its first sample.
constexpr double FIRST_SAMPLE_WAIT_S = 5;
constexpr double FIRST_SAMPLE_POLL_S = 0.01;

// What the listener heard since the last poll. It runs on the back end's
// thread; the session takes the events on its own.
constexpr int HEARD_LIMIT = 4096;
// The lock guards all the other fields. count starts again at each poll, while lost runs on from
// session_start.
static struct {
    std::mutex lock;
    KeyEvent events[HEARD_LIMIT];
    int count;
    long lost;
} Heard;

static void heard(int code, int state, double seconds)
{
    std::lock_guard hold(Heard.lock);
    // When the buffer is full the newest event is dropped and the older ones stay: with 4096
    // waiting, the next one only raises lost.
    if (Heard.count == HEARD_LIMIT) {
        Heard.lost++;
        return;
    }
    Heard.events[Heard.count++] = {code, state, seconds};
}

static void listen(void (*listener)(int, int, double))
{
    std::lock_guard hold(engine_lock);
    KeyListener.heard = listener;
}

bool session_start(RecordSession *session, const char *device, std::string *error)
{
    // Everything from an earlier run is reset here, so the same RecordSession can be started
    // again. finish_began must return to 0, or the new session would count as finishing already.
    session->samples.clear();
    session->events.clear();
    session->counts = {};
    session->events_lost = 0;
    session->finish_samples = 0;
    session->finish_began = 0;
    if (!microphone_open(&session->microphone, device, error))
        return false;
    // A sound server may take a while to start a stream: keys typed before
    // its first sample would fall outside the recording.
    for (double waited = 0; session->samples.empty(); waited += FIRST_SAMPLE_POLL_S) {
        // waited adds up the sleeps alone, so the limit is about 5 / 0.01 = 500 polls, and the
        // time spent draining comes on top. A failed drain ends the wait at once with the same
        // message.
        if (waited >= FIRST_SAMPLE_WAIT_S ||
            !microphone_drain(&session->microphone, &session->samples)) {
            *error = "No microphone: \"" + session->microphone.name +
                     "\" opened, but gives no sound at all";
            microphone_close(&session->microphone);
            return false;
        }
        usleep((useconds_t)(FIRST_SAMPLE_POLL_S * 1e6));
    }
    {
        // Events left from an earlier session are dropped before the listener is hooked; the other
        // way round, the first keys of this one could go with them. The lock is released before
        // listen takes engine_lock, so this thread holds one lock at a time.
        std::lock_guard hold(Heard.lock);
        Heard.count = 0;
        Heard.lost = 0;
    }
    listen(heard);
    debug_log("Recording from \"%s\": the keys go to the recording, and nothing plays",
              session->microphone.name.c_str());
    return true;
}

bool session_poll(RecordSession *session, std::string *error)
{
    {
        // Events are taken in before the microphone is drained, so they reach the session even
        // when the drain then fails. Counting them in the same loop keeps session->counts in step
        // with session->events.
        std::lock_guard hold(Heard.lock);
        for (int i = 0; i < Heard.count; i++) {
            session->events.push_back(Heard.events[i]);
            guide_hear(&session->counts, Heard.events[i].code, Heard.events[i].state);
        }
        Heard.count = 0;
        // Assigned, not added, because Heard.lost is already the running total: 3 lost before one
        // poll and 2 before the next make 5.
        session->events_lost = Heard.lost;
    }
    // With no device open, a poll takes in the events alone and succeeds.
    if (!session->microphone.device || microphone_drain(&session->microphone, &session->samples))
        return true;
    *error = "The microphone \"" + session->microphone.name + "\" stopped recording (unplugged?)";
    return false;
}

void session_stop(RecordSession *session)
{
    // What was heard since the last session_poll stays in Heard and is not in session->events, so
    // poll once more before stopping if those keys matter.
    listen(nullptr);
    microphone_close(&session->microphone);
}

double session_peak_db(const RecordSession &session, double seconds)
{
    size_t count = session.samples.size();
    // Zero or negative seconds means the whole recording. The min keeps the unsigned subtraction
    // from wrapping when the recording is shorter than the window: 1000 samples and a window of
    // 4000 give 1000 - 1000 = 0.
    size_t from = seconds > 0 ? count - std::min(count, (size_t)(seconds * CAPTURE_RATE)) : 0;
    int peak = 0;
    for (size_t i = from; i < count; i++)
        peak = std::max(peak, std::abs((int)session.samples[i]));
    // Measured against 32768, so a sample of -32768 is exactly 0 dBFS and a peak of 16384 about
    // -6.0 dBFS. A peak of 0 has no logarithm and is answered apart.
    return peak > 0 ? 20 * std::log10(peak / 32768.0) : -INFINITY;
}

bool session_full(const RecordSession &session)
{
    return (double)session.samples.size() >= SESSION_LIMIT_S * CAPTURE_RATE;
}

void session_finish_begin(RecordSession *session)
{
    // A repeated call keeps the first mark; moving it would start the tail afresh each time.
    if (session_finishing(*session))
        return;
    session->finish_samples = session->samples.size();
    session->finish_began = clock_seconds();
}

bool session_finishing(const RecordSession &session)
{
    return session.finish_began > 0;
}

bool session_tail_recorded(const RecordSession &session)
{
    // Whichever comes first: enough samples past the mark, or the time limit, which also ends the
    // wait when the microphone delivers nothing more. The answer means something only after
    // session_finish_begin has set both marks.
    return session.samples.size() >= session.finish_samples + (size_t)(TAIL_S * CAPTURE_RATE) ||
           clock_seconds() - session.finish_began >= TAIL_WAIT_S;
}

std::string session_input_named()
{
    if (capture_back_end() == INPUT_KERNEL)
        return "the kernel's input devices";
    const char *display = getenv("DISPLAY");
    return std::string("X RECORD on display ") + (display && *display ? display : "(none)");
}

static std::string db_text(double db)
{
    char text[32];
    snprintf(text, sizeof text, "%.1f dBFS", db);
    return text;
}

// The faults that leave nothing to cut, with what the user can do.
static bool session_usable(const RecordSession &session, std::string *error)
{
    double peak = session_peak_db(session);
    // Silence is tested before the keyboard, so a session with both faults reports the microphone.
    // At -60 dBFS the border lies between a peak of 32 (-60.2, refused) and 33 (-59.9, accepted).
    if (session.samples.empty() || peak < SILENT_DB) {
        std::string level = session.samples.empty() ? "it gave no samples at all"
                            : std::isinf(peak)      ? "every sample is 0 (-inf dBFS)"
                                                    : "its loudest sound is at " + db_text(peak);
        *error = "The microphone \"" + session.microphone.name + "\" records silence: " + level +
                 ". Check that it is not muted and that its level is up in the sound settings";
        return false;
    }
    // Releases alone do not count: a key held down since before the start gives only a release.
    bool pressed = std::any_of(session.events.begin(), session.events.end(),
                               [](const KeyEvent &e) { return e.state == 1; });
    if (!pressed) {
        *error = "The keyboard was not heard: no key press came through " + session_input_named() +
                 " (its messages, if any, are above)";
        return false;
    }
    return true;
}

static std::string count_text(int count, const char *what)
{
    return std::to_string(count) + " " + what;
}

static void notes_make(const StrikeTally &tally, const std::vector<Borrowed> &borrowed,
                       const GuideCounts &counts, std::vector<std::string> *notes)
{
    std::string left;
    // Each part brings its own comma when something stands before it, so 2 overlapping and 1
    // clipped read "2 overlapping another, 1 clipped", and zero counts leave no trace.
    if (tally.overlapping)
        left += count_text(tally.overlapping, "overlapping another");
    if (tally.clipped)
        left += (left.empty() ? "" : ", ") + count_text(tally.clipped, "clipped");
    if (tally.unheard)
        left += (left.empty() ? "" : ", ") + count_text(tally.unheard, "not heard by the microphone");
    if (!left.empty())
        notes->push_back("Strikes left out: " + left);
    std::string lent;
    for (const Borrowed &key : borrowed)
        lent += (lent.empty() ? "" : ", ") + guide_key_name(key.code) + " from " + guide_key_name(key.from);
    if (!lent.empty())
        notes->push_back("Without a clean strike of their own, borrowed from their group: " + lent);
    std::vector<Needed> short_keys;
    // These counts come from session_poll, so they include presses whose strikes were later left
    // out of the cut.
    for (const Needed &key : guide_needed(counts))
        if (key.presses < PRESSES_WANTED)
            short_keys.push_back(key);
    if (!short_keys.empty())
        notes->push_back("Pressed fewer than " + std::to_string(PRESSES_WANTED) +
                         " times (presses missing): " + needed_text(short_keys));
}

// A floor too close to the strikes: their clips would hold the room.
static bool too_noisy(const Onsets &onsets, std::string *error)
{
    // A margin of exactly NOISE_MARGIN_DB passes. Strikes at -30 dBFS over a floor of -42 stand
    // only 12 dB above it and are refused.
    if (onsets.strike_db - onsets.floor_db >= NOISE_MARGIN_DB)
        return false;
    char margin[32];
    snprintf(margin, sizeof margin, "%.1f dB", onsets.strike_db - onsets.floor_db);
    *error = "Too much noise: the room is at " + db_text(onsets.floor_db) +
             " between strikes and the strikes at " + db_text(onsets.strike_db) + ", only " +
             margin + " above it (a set needs " + std::to_string((int)NOISE_MARGIN_DB) +
             " dB): bring the microphone closer to the keyboard, or quiet the room";
    return true;
}

// Under -v: how the clocks lined up, and what became of each event.
static void cut_tell(const Onsets &onsets, const ClockFit &fit, const std::vector<KeyEvent> &events,
                     const StrikeCut &strikes)
{
    debug_log("Recording: floor %.1f dBFS, strikes %.1f dBFS, %zu onsets; %s, audio = %.4f + "
              "%.6f * (input - %.3f), %d events matched",
              onsets.floor_db, onsets.strike_db, onsets.frames.size(),
              fit.found ? "lined up" : "not lined up", fit.offset, fit.rate, fit.origin, fit.matched);
    // Indexed by the verdict's value, so the order here must follow the verdicts in StrikeCut.
    constexpr const char *VERDICTS[] = {"kept", "no onset near", "overlapping", "clipped"};
    for (size_t i = 0; i < events.size(); i++)
        debug_log("%s %s at %.3f: %.3f s into the recording, %s", guide_key_name(events[i].code).c_str(),
                  events[i].state ? "press" : "release", events[i].time, strikes.at[i],
                  VERDICTS[strikes.verdicts[i]]);
}

// Fewer clean presses than one key needs, or none lined up at all.
static bool too_few(const ClockFit &fit, const std::vector<KeyEvent> &events,
                    const StrikeCut &strikes, std::string *error)
{
    int presses = (int)std::count_if(strikes.strikes.begin(), strikes.strikes.end(),
                                     [](const Strike &s) { return s.state == 1; });
    // The presses of all keys are counted together, so this asks for a bare minimum, not for
    // enough of each key; notes_make names the keys that fell short.
    if (fit.found && presses >= PRESSES_WANTED)
        return false;
    int heard = (int)std::count_if(events.begin(), events.end(),
                                   [](const KeyEvent &e) { return e.state == 1; });
    *error = "Too few presses to make a set: " + std::to_string(heard) + " key presses heard, " +
             std::to_string(presses) + " of them clean strikes in the recording";
    if (!fit.found)
        *error += " (none lined up with a sound: is the microphone near this keyboard?)";
    *error += "; press each key at least " + std::to_string(PRESSES_WANTED) +
              " times, one key at a time";
    return true;
}

// The recording as floats, high-passed; the 16-bit copy goes.
static void audio_take(RecordSession *session, std::vector<float> *audio)
{
    audio->resize(session->samples.size());
    for (size_t i = 0; i < audio->size(); i++)
        (*audio)[i] = (float)session->samples[i] / 32768.0f;
    // Swapping with an empty vector gives the memory back, where clear() would keep its capacity.
    std::vector<short>().swap(session->samples);
}

bool session_cut(RecordSession *session, SessionCut *cut, std::string *error)
{
    *cut = {};
    if (!session_usable(*session, error))
        return false;
    std::vector<float> &audio = cut->audio;
    // This empties session->samples, so a session can be cut once: a second call would stop in
    // session_usable for want of samples.
    audio_take(session, &audio);
    int rate = CAPTURE_RATE;
    // Clipping is looked for in the samples as recorded, because high_pass then changes their
    // levels in place.
    std::vector<long> clipped = clipped_frames(audio.data(), audio.size());
    high_pass(audio.data(), audio.size(), rate);
    Onsets onsets = onsets_find(audio.data(), audio.size(), rate);
    if (too_noisy(onsets, error)) {
        *cut = {};
        return false;
    }
    // A sorted copy, since clock_fit needs ascending times and session->events keeps the order
    // heard. Events with equal times stay in that order. strikes.at and strikes.verdicts are
    // indexed like this copy, so cut_tell must be given it too.
    std::vector<KeyEvent> events = session->events;
    std::stable_sort(events.begin(), events.end(),
                     [](const KeyEvent &a, const KeyEvent &b) { return a.time < b.time; });
    std::vector<double> times, onset_times;
    for (const KeyEvent &event : events)
        times.push_back(event.time);
    for (long frame : onsets.frames)
        onset_times.push_back((double)frame / rate);
    ClockFit fit = clock_fit(times, onset_times);
    StrikeCut strikes = strikes_cut(audio.data(), audio.size(), rate, events, fit, onsets, clipped);
    cut_tell(onsets, fit, events, strikes);
    // Emptying *cut on failure also drops the audio, which was built directly inside it.
    if (too_few(fit, events, strikes, error)) {
        *cut = {};
        return false;
    }
    strikes_choose(&strikes.strikes, MAX_VARIANTS);
    std::vector<int> clips(CODE_LIMIT, 0);
    // Counted after strikes_choose, so the numbers are those of the clips kept. Releases are
    // passed over, and the range check guards the index into clips.
    for (const Strike &strike : strikes.strikes)
        if (strike.state == 1 && strike.code >= 0 && strike.code < CODE_LIMIT)
            clips[(size_t)strike.code]++;
    cut->borrowed = guide_borrow(clips);
    // Only the strike list is moved out; the tally is a member of its own and is still read below.
    cut->strikes = std::move(strikes.strikes);
    notes_make(strikes.tally, cut->borrowed, session->counts, &cut->notes);
    return true;
}
