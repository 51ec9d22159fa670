#include "capture/capture.h"
#include "frame/cmdline.h"
#include "frame/openal_settings.h"
#include "frame/startup.h"

int main(int argc, char **argv)
{
    openal_settings_choose(); // before the listings or start-up ask OpenAL
    cmdline_parse(argc, argv);
    capture_prepare(); // before any thread starts
    return frame_run();
}
