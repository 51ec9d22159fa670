#include "capture/capture.h"

#include "capture/kernel.h"
#include "capture/record.h"
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/play.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

static struct {
    InputChoice choice;
} Capture = {{INPUT_X11, "", false}};

struct KeyListener KeyListener;

static auto listener()
{
    std::lock_guard hold(engine_lock);
    return KeyListener.heard;
}

void capture_key(int code, int state, double seconds, bool repeat, int device)
{
    auto heard = listener();
    if (!heard) {
        engine_play(code, state, device);
    } else if (!repeat) {
        heard(code, state, seconds);
    }
}

void capture_button(int state, double pointer, int device)
{
    if (!listener())
        engine_play_mouse(state, pointer, device);
}

void capture_repeat(int code, int device)
{
    if (!listener())
        engine_play_repeat(code, device);
}

// The window changes both while keys are heard: read under the lock.
int click_enabled(int bits)
{
    std::lock_guard hold(engine_lock);
    return (bits & Options.click_mask) != 0;
}

int repeat_allowed()
{
    std::lock_guard hold(engine_lock);
    return !Options.no_repeat;
}

// A variable that is set but empty counts as not set.
static bool is_set(const char *value)
{
    return value && *value;
}

// The first rule that matches wins: an explicit choice, then signs of Wayland, then an X display,
// then the presence of event devices.
InputChoice input_choose(const InputFacts &facts)
{
    bool bad = false;
    if (facts.input) {
        if (strcmp(facts.input, "kernel") == 0)
            return {INPUT_KERNEL, "CLATTERQUILL_INPUT is \"kernel\"", false};
        if (strcmp(facts.input, "x11") == 0)
            return {INPUT_X11, "CLATTERQUILL_INPUT is \"x11\"", false};
        // An unknown value does not stop the choice. It is carried along in the result so that
        // capture_prepare can warn about it.
        bad = true;
    }
    // X RECORD hears nothing typed into a Wayland window, Xwayland or not.
    if (is_set(facts.wayland_display))
        return {INPUT_KERNEL, "WAYLAND_DISPLAY is set", bad};
    if (facts.session_type && strcmp(facts.session_type, "wayland") == 0)
        return {INPUT_KERNEL, "XDG_SESSION_TYPE is \"wayland\"", bad};
    // Tested after Wayland because Xwayland sets DISPLAY too: with both variables set, the
    // kernel's devices are chosen.
    if (is_set(facts.display))
        return {INPUT_X11, "DISPLAY is set", bad};
    if (facts.event_devices)
        return {INPUT_KERNEL, "there is no display, and /dev/input holds event devices", bad};
    return {INPUT_X11, "there is no display, nor event devices in /dev/input", bad};
}

static bool has_event_devices()
{
    DIR *dir = opendir("/dev/input");
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir))
        if (strncmp(entry->d_name, "event", 5) == 0)
            found = true;
    closedir(dir);
    return found;
}

void capture_prepare()
{
    InputFacts facts = {getenv("CLATTERQUILL_INPUT"), getenv("WAYLAND_DISPLAY"),
                        getenv("XDG_SESSION_TYPE"), getenv("DISPLAY"), has_event_devices()};
    Capture.choice = input_choose(facts);
    if (Capture.choice.bad_variable)
        fprintf(stderr, "CLATTERQUILL_INPUT takes \"x11\" or \"kernel\", not \"%s\"; "
                        "choosing by the session\n", facts.input);
    if (Capture.choice.back_end == INPUT_KERNEL)
        kernel_block_ending_signals();
}

int capture_back_end()
{
    return Capture.choice.back_end;
}

int capture_run()
{
    if (Capture.choice.back_end == INPUT_KERNEL) {
        debug_log("Input from the kernel's devices: %s", Capture.choice.reason);
        return kernel_run();
    }
    return record_run();
}
