// The terminal program's entry point: the monitor in a terminal and the household service
// (--headless), and the usage history as the history layer writes it. `tarnwick` hands
// --headless over to it; started by itself it still does everything `tarnwick` does.
#include "monitor/app/DesktopHandOver.h"

#include <sys/prctl.h>

int main(int argc, char **argv)
{
    // The process keeps the name the user started it by in process lists (top, ps -e, pidof).
    ::prctl(PR_SET_NAME, "tarnwick", 0, 0, 0);
    if (const auto status = tarnwick::RunWithoutWindows(argc, argv)) return *status;
    return tarnwick::HandOverToDesktop(argv);
}
