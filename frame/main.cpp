#include "frame/cmdline.h"
#include "frame/startup.h"

int main(int argc, char **argv)
{
    cmdline_parse(argc, argv);
    return frame_run();
}
