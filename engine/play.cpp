#include "engine/play.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/layout.h"
#include "frame/catalogue.h"
#include "frame/options.h"
#include "frame/printable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct MuteTapState MuteTapState;
struct QuietState QuietState;
struct PitchState PitchState;
struct GainState GainState = {1.0f, 0.0, -1};

float engine_source_gain()
{
    if (GainState.percent >= 0 && GainState.percent == Options.gain)
        return GainState.level;
    return audio_source_gain(Options.gain);
}

int engine_pitch_variation_of(const char *dir)
{
    ClipSetAbout about = clip_dir_about(dir);
    if (about.pitch_refused)
        debug_log("Ignored %s=%s in \"%s/%s\": not a whole number of percent from 0 to %d",
                  CLIP_SET_PITCH_KEY, pack_printable(about.pitch_refused).c_str(),
                  pack_printable(dir).c_str(), CLIP_SET_ABOUT_FILE, PITCH_VARIATION_LIMIT);
    if (about.pitch_unread)
        debug_log("Read only the first %zu bytes of \"%s/%s\", which runs longer: a %s after "
                  "them is ignored",
                  CLIP_SET_ABOUT_SIZE_LIMIT, pack_printable(dir).c_str(), CLIP_SET_ABOUT_FILE,
                  CLIP_SET_PITCH_KEY);
    int percent = about.pitch_variation;
    clip_set_about_free(&about);
    return percent;
}

void engine_take_pitch_variation(int percent)
{
    if (PitchState.percent != 0 && percent == 0)
        for (ALuint source : AudioState.source_pool)
            if (source)
                alSourcef(source, AL_PITCH, 1.0f);
    PitchState.percent = percent;
    if (percent != 0)
        debug_log("The clip set's pitch varies by up to %d%% either way on each play", percent);
}

// A factor drawn uniformly from 1 +- percent/100.
static float random_pitch(int percent)
{
    double spread = 2.0 * rand() / RAND_MAX - 1.0; // -1..1
    return (float)(1.0 + spread * percent / 100.0);
}

static void watch_mute_key(int code)
{
    if (code != Options.mute_keycode) {
        MuteTapState.count = 0;
        return;
    }
    time_t now = time(nullptr);
    if (now - MuteTapState.last_press > 1) {
        MuteTapState.count = 1;
    } else if (++MuteTapState.count == 2) {
        Options.mute = !Options.mute;
        debug_log("Mute %s", Options.mute ? "enabled" : "disabled");
        MuteTapState.count = 0;
        if (MuteTapState.changed)
            MuteTapState.changed(Options.mute);
    }
    MuteTapState.last_press = now;
}

static void load_first_use(ClipEntry *slot, int code, int state)
{
    slot->tried = 1;
    if (clip_load(slot, Options.clip_dir, code, state) == 0) {
        if (!Options.fallback_sound) {
            fprintf(stderr, "No clip for %02x-%d in \"%s\"; -f borrows one\n", code, state,
                    Options.clip_dir ? Options.clip_dir : "(none)");
        } else if (clip_load(slot, Options.clip_dir, FALLBACK_CODE, state) == 0) {
            bool is_default = Options.clip_dir && strcmp(Options.clip_dir, DEFAULT_CLIP_DIR) == 0;
            if (!is_default && clip_load(slot, DEFAULT_CLIP_DIR, code, state) == 0)
                clip_load(slot, DEFAULT_CLIP_DIR, FALLBACK_CODE, state);
        }
    }
    if (slot->count >= 2)
        debug_log("%02x-%d has %d recordings to choose from", code, state, slot->count);
}

[[noreturn]] static void openal_failed(const char *what, ALenum error)
{
    fprintf(stderr, "%s: %s\n", what, alGetString(error));
    exit(1);
}

static void start_clip(const ClipEntry *slot, int code)
{
    ALuint source = AudioState.source_pool[AudioState.next_source];
    AudioState.next_source = (AudioState.next_source + 1) % SOURCE_COUNT;
    alSourceStop(source);

    int variant = slot->count >= 2 ? rand() % slot->count : 0;
    alSourcei(source, AL_BUFFER, (ALint)slot->buffers[variant]);
    if (ALenum error = alGetError(); error != AL_NO_ERROR)
        openal_failed("buffer binding", error);

    KeyPosition at = key_position(code, Options.stereo_width);
    alSource3f(source, AL_POSITION, at.x, at.y, at.z);
    alSourcef(source, AL_GAIN, engine_source_gain());
    if (PitchState.percent != 0)
        alSourcef(source, AL_PITCH, random_pitch(PitchState.percent));
    alSourcePlay(source);
    audio_note_play();
}

static int play(int code, int state, bool counts_for_mute)
{
    debug_log("scancode %d/0x%x", code, code);
    if ((unsigned)code >= CODE_LIMIT) {
        debug_log("scancode 0x%x is outside 0..0x%x, ignored", code, CODE_LIMIT - 1);
        return -1;
    }

    std::lock_guard hold(engine_lock);
    if (!AudioState.device)
        return -1;
    if (state && counts_for_mute)
        watch_mute_key(code);

    ClipEntry *slot = &clip_slot(code, state);
    if (!slot->tried)
        load_first_use(slot, code, state);
    if (slot->count <= 0)
        return -1;

    if (!Options.mute && !QuietState.quiet)
        start_clip(slot, code);
    if (ALenum error = alGetError(); error != AL_NO_ERROR)
        openal_failed("source playing", error);
    return 0;
}

int engine_play(int code, int state)
{
    return play(code, state, true);
}

int engine_play_repeat(int code)
{
    return play(code, 1, false);
}
