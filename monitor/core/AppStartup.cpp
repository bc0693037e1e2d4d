// Start-up and shutdown of the desktop program: the application object with its general error
// report, the single-instance check, the forms in their order, the message loop, and the
// ordered shutdown, also on SIGTERM (end of session, kill) and SIGINT (terminal).
#include "monitor/core/AppStartup.h"

#include "monitor/core/Core.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/DesktopSession.h"
#include "monitor/window/SingleInstance.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace tarnwick {

namespace {

const char *const kUsage =
    "usage: tarnwick [--settings DIR] [--replay FILE [--fast]]\n"
    "       tarnwick --headless ...   (see tarnwick --headless --help)\n"
    "  --settings DIR  read and save tarnwick.ini in DIR (default: beside the program)\n"
    "  --replay FILE   count the frames of a pcap file instead of capturing on the chosen adapter\n"
    "  --fast          replay as fast as possible instead of at the frames' own pace\n";

struct DesktopArguments {
    QString SettingsDir;
    QString ReplayFile;
    bool Fast = false;
};

// The arguments, or nothing with an error text (empty for --help).
std::optional<DesktopArguments> ParseArguments(const QStringList &args, QString &error)
{
    DesktopArguments a;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        auto value = [&](QString &out) {
            if (i + 1 >= args.size() || args[i + 1].startsWith(QLatin1String("--"))) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        if (arg == QLatin1String("--settings")) {
            if (!value(a.SettingsDir)) return std::nullopt;
        } else if (arg == QLatin1String("--replay")) {
            if (!value(a.ReplayFile)) return std::nullopt;
        } else if (arg == QLatin1String("--fast")) {
            a.Fast = true;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            error.clear();
            return std::nullopt;
        } else {
            error = "unknown argument \"" + arg + "\"";
            return std::nullopt;
        }
    }
    if (a.Fast && a.ReplayFile.isEmpty()) {
        error = QStringLiteral("--fast only applies to --replay FILE");
        return std::nullopt;
    }
    if (!a.SettingsDir.isEmpty() && !QFileInfo(a.SettingsDir).isDir()) {
        error = "settings directory \"" + a.SettingsDir + "\" does not exist";
        return std::nullopt;
    }
    if (!a.ReplayFile.isEmpty() && !QFileInfo(a.ReplayFile).isFile()) {
        error = "cannot read capture file \"" + a.ReplayFile + "\"";
        return std::nullopt;
    }
    return a;
}

// SIGTERM and SIGINT only write a byte into this pipe; the message loop reads it and closes the
// options form, so the level is saved exactly as when the user closes the program.
int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    if (g_signalPipe[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
    }
}

bool InstallSignalPipe()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    return true;
}

void ShowReport(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok);
    box.exec();
}

} // namespace

int RunDesktop(int argc, char **argv)
{
    TarnwickApplication app(argc, argv);
    // The options form ends the program; closing the monitor window only hides it, even when it
    // is the last window on screen.
    app.setQuitOnLastWindowClosed(false);

    QString error;
    const auto args = ParseArguments(app.arguments(), error);
    if (!args) {
        if (error.isEmpty()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "tarnwick: %s\n%s", error.toLocal8Bit().constData(), kUsage);
        return 2;
    }
    if (!args->SettingsDir.isEmpty()) SetProgramDirectory(QFileInfo(args->SettingsDir).absoluteFilePath());

    SetErrorReporter(ShowReport);
    // From here on a termination only queues a byte: once the loop runs it closes the options form.
    const bool signalsHandled = InstallSignalPipe();

    // Before any form exists: a second start must not load, save or count anything, or its
    // level save would overwrite the running instance's level.
    SingleInstance instance;
    if (!instance.TryBecomePrimary()) return 0;

    MainFormOptions options;
    options.ReplayFile = args->ReplayFile;
    options.ReplayFast = args->Fast;

    std::unique_ptr<DesktopSession> session;
    try {
        session = std::make_unique<DesktopSession>(options);
    } catch (const std::exception &e) {
        // An error that escapes start-up itself ends the program after the same kind of message.
        ReportHandlerError(QString::fromUtf8(e.what()));
        return 1;
    }
    DesktopSession *s = session.get();

    QObject::connect(s->Main, &TfrmMain::FormClosed, &app, [&app] { app.exit(0); });
    QObject::connect(&instance, &SingleInstance::ActivationRequested, s->Main, [s] { s->BringToFront(); });

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalsHandled) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, s->Main, [s] {
            char buffer[16];
            while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            s->Main->close();
        });
    }

    s->ShowOptions();
    const int code = app.exec();

    signalNotifier.reset();
    session->ShutDown();
    session.reset();
    return code;
}

} // namespace tarnwick
