// Tarnwick's entry point: the desktop program, or the monitor in a terminal with --headless.
#include "monitor/app/AppStartup.h"
#include "monitor/app/Headless.h"

#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return tarnwick::RunHeadless(argc, argv);
    return tarnwick::RunDesktop(argc, argv);
}
