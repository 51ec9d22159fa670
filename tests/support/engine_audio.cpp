/*
 * Opens, queries and closes the engine's audio inside the test process, taking engine_lock around
 * the open and the close.
 */
#include "support/engine_audio.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "support/openal_config.h"

#include <gtest/gtest.h>

void open_audio(const std::string &config)
{
    use_openal_config(config);
    std::lock_guard hold(engine_lock);
    ASSERT_EQ(audio_open(nullptr), 0);
}

void open_null_audio(const std::string &dir)
{
    open_audio(write_openal_config(dir, ""));
}

void ask_every_getter()
{
    // The answers are thrown away; what counts is that the calls run beside another thread's
    // setters.
    engine_device_connected();
    engine_get_device();
    engine_get_mute();
    engine_get_gain();
    engine_get_gain_db();
    engine_get_fallback();
    engine_get_hrtf_mode();
    engine_get_clip_set();
    engine_get_mute_keycode();
    engine_get_stereo_width();
    engine_get_click_mask();
    engine_get_no_repeat();
    int delay = 0, interval = 0;
    repeat_timing(&delay, &interval);
}

int buffer_bytes(ALuint buffer)
{
    // A failed alGetBufferi writes nothing, so the -1 set here remains as the answer.
    ALint size = -1;
    alGetBufferi(buffer, AL_SIZE, &size);
    return size;
}

void close_audio()
{
    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
}
