// Tarnwick's entry point: the monitor in a terminal with --headless, the usage history with
// "history", and otherwise the desktop program, handed over to its own program file.
#include "monitor/app/DesktopHandOver.h"

int main(int argc, char **argv)
{
    if (const auto status = tarnwick::RunWithoutWindows(argc, argv)) return *status;
    return tarnwick::HandOverToDesktop(argv);
}
