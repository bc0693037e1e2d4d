// The desktop program's entry point. `tarnwick` hands the desktop over to it; started by itself
// it still does everything `tarnwick` does.
#include "monitor/app/AppStartup.h"
#include "monitor/app/DesktopHandOver.h"

#include <sys/prctl.h>

int main(int argc, char **argv)
{
    // The process keeps the name the user started it by in process lists (top, ps -e, pidof).
    ::prctl(PR_SET_NAME, "tarnwick", 0, 0, 0);
    if (const auto status = tarnwick::RunWithoutWindows(argc, argv)) return *status;
    return tarnwick::RunDesktop(argc, argv);
}
