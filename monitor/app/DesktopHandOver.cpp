#include "monitor/app/DesktopHandOver.h"

#include "monitor/app/Headless.h"
#include "monitor/app/HistoryCommand.h"
#include "monitor/core/Core.h"
#include "monitor/devices/DevicesCommand.h"

#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tarnwick {

std::optional<int> RunWithoutWindows(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "history") == 0) return RunHistoryCommand(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "devices") == 0) return RunDevicesCommand(argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return RunHeadless(argc, argv);
    return std::nullopt;
}

QString DesktopProgramFile()
{
    // The running file itself, not the link it was started by (/usr/bin/tarnwick).
    const QString running = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (running.isEmpty()) return QString();
    return QFileInfo(running).absolutePath() + QLatin1Char('/') + QLatin1String(kDesktopProgramName);
}

int HandOverToDesktop(char **argv)
{
    const QString path = DesktopProgramFile();
    const QByteArray file = path.isEmpty() ? QByteArray(kDesktopProgramName) : path.toLocal8Bit();
    int error = ENOENT; // no /proc: the program's own folder is unknown
    if (!path.isEmpty()) {
        ::execv(file.constData(), argv);
        error = errno;
    }
    std::fprintf(stderr, "tarnwick: cannot start the desktop program %s: %s\n", file.constData(), std::strerror(error));
    // A gateway installs the package "tarnwick" alone; the desktop program is a package of its own.
    if (error == ENOENT)
        std::fprintf(stderr, "tarnwick: the desktop program comes with the package tarnwick-desktop; "
                             "--headless runs the monitor in this terminal\n");
    return 1;
}

} // namespace tarnwick
