// Tarnwick's entry point: the monitor in a terminal with --headless, the usage history with
// "history", and otherwise the desktop program, handed over to its own program file.
#include "monitor/app/DesktopHandOver.h"
#include "monitor/app/Headless.h"
#include "monitor/app/HistoryCommand.h"

#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return tarnwick::RunHistoryCommand(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return tarnwick::RunHeadless(argc, argv);
    return tarnwick::HandOverToDesktop(argv);
}
