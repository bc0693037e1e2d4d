// Start-up and shutdown of the desktop program: the application object with its general error
// report, the single-instance check, the forms in their order, the message loop, and the
// ordered shutdown, also on SIGTERM (end of session, kill) and SIGINT (terminal).
#include "monitor/app/AppStartup.h"

#include "monitor/app/CommandLine.h"
#include "monitor/core/Core.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/DesktopSession.h"
#include "monitor/service/TickLog.h"
#include "monitor/window/Guiunit.h"
#include "monitor/window/SingleInstance.h"

#include <QApplication>
#include <QDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unistd.h>

namespace tarnwick {

namespace {

const char *const kUsage =
    "usage: tarnwick [--settings DIR] [--replay FILE [--fast]] [--source URL]\n"
    "       tarnwick --headless ...   (see tarnwick --headless --help)\n"
    "Shows how full the Fair Access Policy bucket of a satellite link is, second by second.\n"
    "  --settings DIR  keep tarnwick.ini and the program's other files in DIR\n"
    "                  (default: beside the program, or ~/.config/tarnwick when installed)\n"
    "  --replay FILE   count the frames of a pcap file instead of capturing on the chosen adapter\n"
    "  --fast          replay as fast as possible instead of at the frames' own pace\n"
    "  --source URL    show the figures of a Tarnwick service instead of counting here\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n"
    "See tarnwick(1).\n";

// The modal box open during the forms' creation, if any, is closed as if dismissed.
void CloseStartupBox()
{
    QWidget *box = QApplication::activeModalWidget();
    if (auto *dialog = qobject_cast<QDialog *>(box)) dialog->done(QDialog::Rejected);
    else if (box) box->close();
}

// Without a display the toolkit would end the program with its own advice to reinstall it; an
// explicit platform (offscreen, a VNC or framebuffer plugin) needs none.
bool DisplayAvailable()
{
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void ShowReport(const QString &text)
{
    // Titled with the program's name: an empty title shows the executable's lower-case name.
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Tarnwick"), text, QMessageBox::Ok);
    if (frmGui) frmGui->KeepAbove(&box);
    box.exec();
}

} // namespace

int RunDesktop(int argc, char **argv)
{
    // The arguments are checked before anything needs a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QString error;
    const auto args = ParseCommandLine(arguments, error);
    if (!args) {
        if (error.isEmpty()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "tarnwick: %s\n%s", error.toLocal8Bit().constData(), kUsage);
        return 2;
    }
    if (args->Version) {
        std::printf("tarnwick %s\n", ProgramVersion().toUtf8().constData());
        return 0;
    }
    if (!args->SettingsDir.isEmpty()) SetSettingsDirectory(args->SettingsDir);
    if (!DisplayAvailable()) {
        std::fputs("tarnwick: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                   "tarnwick --headless runs the monitor in a terminal\n",
                   stderr);
        return 1;
    }

    TarnwickApplication app(argc, argv);
    // The options form ends the program; closing the monitor window only hides it, even when it
    // is the last window on screen.
    app.setQuitOnLastWindowClosed(false);

    SetErrorReporter(ShowReport);
    // From here on a termination only queues a byte: once the loop runs it closes the options form.
    const int terminationFd = InstallTerminationPipe();

    // Before any form exists: a second start must not load, save or count anything, or its
    // level save would overwrite the running instance's level.
    SingleInstance instance;
    if (!instance.TryBecomePrimary()) return 0;

    MainFormOptions options;
    options.ReplayFile = args->ReplayFile;
    options.ReplayFast = args->Fast;
    options.Source = args->Source;
    options.SavesLevel = args->ReplayFile.isEmpty() || !args->SettingsDir.isEmpty();
    if (!options.SavesLevel)
        std::fprintf(stderr, "tarnwick: a replay without --settings reads %starnwick.ini but saves nothing to it\n",
                     SettingsDirectory().toLocal8Bit().constData());

    // Watched from before the forms exist: a message box of the start-up (no time of last use)
    // runs its own loop, and a termination then closes it and ends the program once the forms
    // are complete, through the same ordered shutdown.
    DesktopSession *s = nullptr;
    bool terminated = false;
    // Once terminated, any further box of the start-up is closed as soon as it opens.
    QTimer startupBoxCloser;
    startupBoxCloser.setInterval(0);
    QObject::connect(&startupBoxCloser, &QTimer::timeout, &app, CloseStartupBox);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (terminationFd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(terminationFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app,
                         [&s, &terminated, &startupBoxCloser, terminationFd] {
                             char buffer[16];
                             while (::read(terminationFd, buffer, sizeof buffer) > 0) {
                             }
                             terminated = true;
                             if (s) {
                                 s->Main->close();
                             } else {
                                 CloseStartupBox();
                                 startupBoxCloser.start();
                             }
                         });
    }

    std::unique_ptr<DesktopSession> session;
    try {
        session = std::make_unique<DesktopSession>(options);
    } catch (const std::exception &e) {
        // An error that escapes start-up itself ends the program after the same kind of message.
        ReportHandlerError(QString::fromUtf8(e.what()));
        return 1;
    }
    s = session.get();
    LogTicksFromEnvironment(s->Main->Engine().Bus(), ServiceIdentity{ProgramVersion(), QFileInfo(options.ReplayFile).fileName()});
    startupBoxCloser.stop();

    QObject::connect(s->Main, &TfrmMain::FormClosed, &app, [&app] { app.exit(0); });
    QObject::connect(&instance, &SingleInstance::ActivationRequested, s->Main, [s] { s->BringToFront(); });

    int code = 0;
    if (!terminated) {
        s->ShowOptions();
        code = app.exec();
    }

    signalNotifier.reset();
    session->ShutDown();
    session.reset();
    return code;
}

} // namespace tarnwick
