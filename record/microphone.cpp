#include "record/microphone.h"

#include "frame/catalogue.h"

#include <AL/al.h>
#include <AL/alext.h>
#include <climits>

std::string microphone_default_name()
{
    const char *name = alcGetString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER);
    return name ? name : "";
}

// "the inputs are: "A", "B"", or that there is none.
static std::string inputs_named()
{
    char **names = capture_devices_list();
    std::string text;
    for (char **name = names; name && *name; name++)
        text += std::string(text.empty() ? "" : ", ") + "\"" + *name + "\"";
    string_list_free(names);
    return text.empty() ? "OpenAL finds no input at all" : "the inputs are " + text;
}

bool microphone_open(Microphone *microphone, const char *name, std::string *error)
{
    *microphone = {nullptr, "", 0};
    ALCsizei buffer = (ALCsizei)(CAPTURE_BUFFER_S * CAPTURE_RATE);
    ALCdevice *device = alcCaptureOpenDevice(name, CAPTURE_RATE, AL_FORMAT_MONO16, buffer);
    if (!device) {
        std::string which = name ? std::string("\"") + name + "\"" : "the default input";
        *error = "No microphone: cannot open " + which + " for recording (" + inputs_named() +
                 "; -d chooses one, -l lists them)";
        return false;
    }
    alcCaptureStart(device);
    if (ALCenum failed = alcGetError(device); failed != ALC_NO_ERROR) {
        *error = std::string("No microphone: the input opened but does not record (") +
                 alcGetString(device, failed) + ")";
        alcCaptureCloseDevice(device);
        return false;
    }
    const char *opened = alcGetString(device, ALC_CAPTURE_DEVICE_SPECIFIER);
    microphone->device = device;
    microphone->name = opened ? opened : name ? name : "";
    return true;
}

bool microphone_drain(Microphone *microphone, std::vector<short> *samples)
{
    ALCdevice *device = microphone->device;
    ALCint ready = 0;
    alcGetIntegerv(device, ALC_CAPTURE_SAMPLES, 1, &ready);
    if (ready > 0) {
        size_t had = samples->size();
        samples->resize(had + (size_t)ready);
        alcCaptureSamples(device, samples->data() + had, ready);
        if (ready >= (ALCint)(CAPTURE_BUFFER_S * CAPTURE_RATE))
            microphone->overruns++;
    }
    ALCint connected = 1;
    if (alcIsExtensionPresent(device, "ALC_EXT_disconnect"))
        alcGetIntegerv(device, ALC_CONNECTED, 1, &connected);
    return connected != 0 && alcGetError(device) == ALC_NO_ERROR;
}

void microphone_close(Microphone *microphone)
{
    if (!microphone->device)
        return;
    alcCaptureStop(microphone->device);
    alcCaptureCloseDevice(microphone->device);
    microphone->device = nullptr;
}
