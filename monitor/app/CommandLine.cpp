/*
 * Turns the argument list into a checked CommandLine and routes termination signals into a pipe.
 * Parsing goes left to right and stops at the first error; rules that join several options, and
 * the checks on the file system, wait until the whole list is read. The signal part is separate:
 * its pipe lives in a file-wide array, because a signal handler receives no context of its own.
 */
#include "monitor/app/CommandLine.h"

#include <QFileInfo>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

std::optional<CommandLine> ParseCommandLine(const QStringList &args, QString &error)
{
    CommandLine c;
    // Looked up before the loop, so headless-only options are accepted on either side of
    // --headless.
    c.Headless = args.contains(QStringLiteral("--headless"));
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // Advances the loop's own index past the value it takes. A following word that begins with
        // two dashes is not taken: "--replay --fast" fails with "--replay needs a value".
        auto value = [&](QString &out) {
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--"))) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a == QLatin1String("--headless")) continue;
        if (a == QLatin1String("--settings")) {
            if (!value(c.SettingsDir)) return std::nullopt;
        } else if (a == QLatin1String("--replay")) {
            if (!value(c.ReplayFile)) return std::nullopt;
        } else if (a == QLatin1String("--fast")) {
            c.Fast = true;
        } else if (a == QLatin1String("--ticks") && c.Headless) {
            QString n;
            if (!value(n)) return std::nullopt;
            bool ok = false;
            const long long v = n.toLongLong(&ok);
            if (!ok || v < 1) {
                error = "--ticks needs a whole number of at least 1, not \"" + n + "\"";
                return std::nullopt;
            }
            c.Ticks = v;
        } else if (a == QLatin1String("--listen") && c.Headless) {
            if (!value(c.Listen)) return std::nullopt;
        } else if (a == QLatin1String("--device") && c.Headless) {
            if (!value(c.Device)) return std::nullopt;
        } else if (a == QLatin1String("--lan-device") && c.Headless) {
            if (!value(c.LanDevice)) return std::nullopt;
        } else if (a == QLatin1String("--verbose") && c.Headless) {
            c.Verbose = true;
        } else if (a == QLatin1String("--alert-command") && c.Headless) {
            if (!value(c.AlertCommand)) return std::nullopt;
        } else if (a == QLatin1String("--source")) {
            if (!value(c.Source)) return std::nullopt;
        } else if (a == QLatin1String("--version")) {
            c.Version = true;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            // An empty error with no result is how callers tell help from a mistake.
            error.clear();
            return std::nullopt;
        } else {
            // Headless-only options given without --headless also end up here.
            error = "unknown argument \"" + a + "\"";
            return std::nullopt;
        }
    }
    if (c.Fast && c.ReplayFile.isEmpty()) {
        error = QStringLiteral("--fast only applies to --replay FILE");
        return std::nullopt;
    }
    if (!c.LanDevice.isEmpty() && (!c.ReplayFile.isEmpty() || !c.Source.isEmpty())) {
        error = QStringLiteral("--lan-device only applies to a live capture, not to --replay or --source");
        return std::nullopt;
    }
    if (!c.SettingsDir.isEmpty()) {
        if (!QFileInfo(c.SettingsDir).isDir()) {
            error = "settings directory \"" + c.SettingsDir + "\" does not exist";
            return std::nullopt;
        }
        // Made absolute so that a later change of working directory cannot redirect it.
        c.SettingsDir = QFileInfo(c.SettingsDir).absoluteFilePath();
    }
    if (!c.ReplayFile.isEmpty() && !QFileInfo(c.ReplayFile).isFile()) {
        error = "cannot read capture file \"" + c.ReplayFile + "\"";
        return std::nullopt;
    }
    return c;
}

namespace {
int g_terminationPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    const char c = 1;
    // write is async-signal-safe. Its result can be ignored when the pipe is full, since unread
    // bytes already wake the reader.
    [[maybe_unused]] const auto n = ::write(g_terminationPipe[1], &c, 1);
}
} // namespace

int InstallTerminationPipe()
{
    // A repeated call returns the same read end.
    if (g_terminationPipe[0] >= 0) return g_terminationPipe[0];
    // Non-blocking, so the handler never stalls and a reader can drain until the pipe is empty;
    // close-on-exec keeps it out of programs started later.
    if (::pipe2(g_terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return g_terminationPipe[0];
}

} // namespace tarnwick
