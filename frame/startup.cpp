#include "frame/startup.h"

#include "capture/capture.h"
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"
#include "frame/front_end.h"
#include "frame/openal_settings.h"
#include "frame/options.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

struct FrontEndHooks FrontEndHooks; // zero: no front end

static void report_hrtf()
{
    bool known = Options.hrtf_mode == HRTF_ON || Options.hrtf_mode == HRTF_OFF;
    const char *asked = HRTF_WORDS[known ? Options.hrtf_mode : HRTF_AUTO];
    const char *state = "not offered by this device";
    if (audio_hrtf_state() >= 0)
        state = audio_hrtf_state() == 0 ? "not in use" : "in use";
    debug_log("HRTF: asked for %s, %s", asked, state);
}

int frame_run()
{
    srand((unsigned)time(nullptr)); // picks among a key's recordings

    openal_settings_settle(Options.device != nullptr); // a named device keeps its name
    if (!Options.device)
        Options.device = audio_default_device_name();
    debug_log("Opening OpenAL audio device \"%s\"", device_shown(Options.device));
    int opened;
    {
        std::lock_guard hold(engine_lock);
        opened = audio_open(Options.device);
    }
    if (opened < 0) {
        fprintf(stderr, "unable to open audio device \"%s\"\n", device_shown(Options.device));
        if (!FrontEndHooks.start_without_audio || !FrontEndHooks.start_without_audio())
            return 1;
    }

    if (const char *dir = getenv("CLATTERQUILL_WAV_DIR"))
        Options.clip_dir = dir;
    report_hrtf();
    int pitch_variation = engine_pitch_variation_of(Options.clip_dir);
    {
        std::lock_guard hold(engine_lock);
        engine_take_pitch_variation(pitch_variation);
    }
    // Its own newline and debug_log's leave an empty line: it sets the
    // start-up lines of a verbose run apart from those of the capture.
    debug_log("Using wav dir: \"%s\"\n", Options.clip_dir);

    if (AudioState.idle_pause_s > 0)
        audio_idle_watch_start();
    if (FrontEndHooks.engine_ready)
        FrontEndHooks.engine_ready();
    // Failures have printed their own message; only input that cannot be
    // read at all makes the run a failure.
    int captured = capture_run();

    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
    return captured == CAPTURE_NO_INPUT ? 1 : 0;
}
