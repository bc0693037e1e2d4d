// The desktop program's entry point. `tarnwick` hands the desktop over to it; started by itself
// it still does everything `tarnwick` does.
#include "monitor/app/AppStartup.h"
#include "monitor/app/Headless.h"
#include "monitor/app/HistoryCommand.h"

#include <cstring>
#include <sys/prctl.h>

int main(int argc, char **argv)
{
    // The process keeps the name the user started it by in process lists (top, ps -e, pidof).
    ::prctl(PR_SET_NAME, "tarnwick", 0, 0, 0);
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return tarnwick::RunHistoryCommand(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return tarnwick::RunHeadless(argc, argv);
    return tarnwick::RunDesktop(argc, argv);
}
