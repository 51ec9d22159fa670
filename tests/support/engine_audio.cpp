/*
 * Opens the engine's audio on a null-backend configuration, and later flushes the clips while the
 * audio is still open.
 */
#include "support/engine_audio.h"

#include "engine/audio.h"
#include "engine/clips.h"
#include "support/openal_config.h"

#include <gtest/gtest.h>

void open_null_audio(const std::string &dir)
{
    use_openal_config(write_openal_config(dir, ""));
    std::lock_guard hold(engine_lock);
    ASSERT_EQ(audio_open(nullptr), 0);
}

void close_audio()
{
    std::lock_guard hold(engine_lock);
    clips_flush();
    audio_close();
}
