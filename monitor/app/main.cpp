// `tarnwick`, the program every user starts, is a small file that loads no Qt library: it
// answers "history" itself (the usage history needs only libsqlite3, and a user waits for every
// millisecond of its start), and hands everything else over (exec, same arguments, environment
// and process) to the program file beside it that does it: "devices" and --headless to the
// terminal program, the rest to the desktop program. Both find their settings and the capture helper beside their
// own file, which is this file's folder.
#include "monitor/historycli/HistoryCli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// The folder of the running file itself, not of the link it was started by (/usr/bin/tarnwick).
std::string ProgramFolder()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    const std::string path(exe, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int HandOver(const char *name, const char *what, char **argv)
{
    const std::string folder = ProgramFolder();
    const std::string file = folder.empty() ? std::string(name) : folder + name;
    int error = ENOENT; // no /proc: the program's own folder is unknown
    if (!folder.empty()) {
        ::execv(file.c_str(), argv);
        error = errno;
    }
    std::fprintf(stderr, "tarnwick: cannot start the %s %s: %s\n", what, file.c_str(), std::strerror(error));
    return error;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return tarnwick::cli::RunHistoryCommand(argc, argv);
    // The usage per device (names from leases, reverse DNS) is the terminal program's.
    if (argc > 1 && std::strcmp(argv[1], "devices") == 0) {
        HandOver("tarnwick-monitor", "terminal program", argv);
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) {
            HandOver("tarnwick-monitor", "terminal program", argv);
            return 1;
        }
    // A gateway installs the package "tarnwick" alone; the desktop program is a package of its own.
    if (HandOver("tarnwick-desktop", "desktop program", argv) == ENOENT)
        std::fprintf(stderr, "tarnwick: the desktop program comes with the package tarnwick-desktop; "
                             "--headless runs the monitor in this terminal\n");
    return 1;
}
