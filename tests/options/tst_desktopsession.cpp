// The desktop program as a whole: the automatic or refused acceptance at start, the first
// acceptance starting counting once, the level saved periodically and at every way of ending,
// the settings applied to the monitor window, and the general error report.
#include "support/OptionsFixture.h"

#include "monitor/capture/SniffThread.h"
#include "monitor/options/DesktopCapture.h"
#include "monitor/core/Core.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/DesktopSession.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/window/Guiunit.h"
#include "platform/IniFile.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <pcap.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;

namespace {

QString IniValue(const OptionsFixture &f, const QString &section, const QString &key)
{
    return IniFile(f.Dir() + QStringLiteral("tarnwick.ini")).ReadString(section, key, QStringLiteral("<none>"));
}

// Shows the options form as the message loop's start does and lets the 1 ms timer run.
void StartAndSettle(DesktopSession &session)
{
    session.ShowOptions();
    // Both conditions are needed: the timer is also inactive before the form's first activation. A
    // timeout returns from this helper only, so the calling test goes on and fails at its own
    // checks.
    QTRY_VERIFY_WITH_TIMEOUT(!session.Main->Timer1->isActive() && !session.Main->State.FirstActivation, 2000);
}

// The exception leaves event() itself, so nothing below the application's own event delivery can
// catch it.
class Thrower : public QObject {
public:
    bool event(QEvent *) override { throw std::runtime_error("escaped from a handler"); }
};

} // namespace

// A test usually writes its settings first, since the session reads them when it is built, then
// adjusts a copy of the fixture's options, builds the session and lets StartAndSettle run the
// automatic acceptance. From there it acts through the windows' signals and buttons. The fixture
// collects message boxes, reports and handler errors, so the tests check these as lists instead of
// having to close dialogs.
class TestDesktopSession : public QObject {
    Q_OBJECT
private slots:
    void acceptsByItselfAtStart_data();
    void acceptsByItselfAtStart();
    void staysOpenAtStart_data();
    void staysOpenAtStart();
    void secondOkStartsNoSecondThreadAndNoExtraTick();
    void firstAcceptanceRunsTheUpdateStepOnce();
    void appliesSettingsToMonitorWindowAndFollowsIt();
    void savesLevelEveryTenSecondsFromCreation();
    void cancelBeforeAcceptanceEndsAndSavesOnlyTheLevel();
    void closingWhileMonitoringStopsCountingThenSaves_data();
    void closingWhileMonitoringStopsCountingThenSaves();
    void shutdownWhileLiveCaptureRuns();
    void generalErrorReportShowsEscapedErrorAndGoesOn();
    void terminationSignalEndsThroughOrderedShutdown();
    void screenshotsOfThePages();
};

void TestDesktopSession::acceptsByItselfAtStart_data()
{
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<bool>("tray");
    QTest::newRow("monitor window shown") << false << true;
    QTest::newRow("monitor window shown, no tray") << false << false;
    QTest::newRow("start minimized: tray only") << true << true;
    // Hidden, it could not be found again: minimized, it stays on the taskbar.
    QTest::newRow("start minimized, no tray: minimized") << true << false;
}

// Checks the state before and after the automatic acceptance: the options form gives way to the
// monitor window, capture and both timers start, and the user is asked nothing.
void TestDesktopSession::acceptsByItselfAtStart()
{
    QFETCH(bool, minimized);
    QFETCH(bool, tray);
    OptionsFixture f;
    f.WriteAutoAcceptSettings(minimized ? "sm=1\n" : "");
    DesktopSession session(f.Options());
    // Set before the form is shown, because acceptance decides there how the monitor window
    // appears; the result then does not depend on the desktop the test runs on.
    session.Gui->SetTrayAvailable([tray] { return tray; });
    QVERIFY(session.Main->State.CaptureNotStarted);
    QVERIFY(!session.Gui->isVisible());

    StartAndSettle(session);

    QVERIFY(!session.Main->isVisible());
    // Only minimized with a tray hides the window. Minimized without a tray it still counts as
    // visible, since Qt reports a minimized window as visible, and the next check tells the two
    // apart.
    QCOMPARE(session.Gui->isVisible(), !minimized || !tray);
    QCOMPARE(session.Gui->isMinimized(), minimized && !tray);
    QVERIFY(session.Main->SniffThread);
    QVERIFY(!session.Main->State.CaptureNotStarted);
    // The adapter can no longer be changed once the capture on it has started.
    QVERIFY(!Controls(session.Main).ListBox1->isEnabled());
    QVERIFY(session.Gui->SpeedsTimer->isActive());
    QVERIFY(session.Gui->PingTimer->isActive());
    QCOMPARE(session.Gui->DownHistory.size(), 1); // the one tick at once
    QCOMPARE(f.UpdateSteps, 1);
    QVERIFY(f.Messages.isEmpty());
}

// Each row lacks one condition of the automatic acceptance. A refusal gives its reason as a
// report, whereas the missing time of last use gives one message.
void TestDesktopSession::staysOpenAtStart_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("messages");
    // Without lastshut the form stays open even though ShowOptions=0 asks for the opposite.
    QTest::newRow("no time of last use, even with ShowOptions 0")
        << "[System]\nShowOptions=0\nadapter=0\nuse192=1\n" << QString() << 1;
    QTest::newRow("ShowOptions 1") << "[System]\nShowOptions=1\nadapter=0\nuse192=1\nlastshut=40000.5\n" << QString() << 0;
    QTest::newRow("ShowOptions absent") << "[System]\nadapter=0\nlastshut=40000.5\n" << QString() << 0;
    // ShowOptions and lastshut would let it accept by itself, so acceptance is really tried and
    // stops at the missing adapter.
    QTest::newRow("automatic acceptance refused: no adapter")
        << "[System]\nShowOptions=0\nuse192=1\nlastshut=40000.5\n"
        << "Please select a network adapter from the Network tab ( first tab )." << 0;
    // With use192=0 and no address listed, no LAN address is left although an adapter is chosen.
    QTest::newRow("automatic acceptance refused: no LAN address")
        << "[System]\nShowOptions=0\nadapter=1\nuse192=0\nlastshut=40000.5\n"
        << "In order to continue you must add at least one LAN IP ( this computer's )." << 0;
}

void TestDesktopSession::staysOpenAtStart()
{
    QFETCH(QString, settings);
    QFETCH(QString, report);
    QFETCH(int, messages);
    OptionsFixture f;
    f.Write("tarnwick.ini", settings);
    DesktopSession session(f.Options());
    StartAndSettle(session);

    QVERIFY(session.Main->isVisible());
    QVERIFY(!session.Gui->isVisible());
    // Neither an open form nor a refused acceptance may leave anything half started: no thread, no
    // ticks, and the flag still says that capture has not begun.
    QVERIFY(!session.Main->SniffThread);
    QVERIFY(session.Main->State.CaptureNotStarted);
    QVERIFY(!session.Gui->SpeedsTimer->isActive());
    QCOMPARE(f.Reports, report.isEmpty() ? QStringList() : QStringList{report});
    QCOMPARE(f.Messages.size(), messages);
    // Later activations do nothing.
    session.Main->FormActivate();
    // FirstActivation is already cleared, so a further activation must not start the timer again
    // and accept behind the user's back.
    QVERIFY(!session.Main->Timer1->isActive());
}

void TestDesktopSession::secondOkStartsNoSecondThreadAndNoExtraTick()
{
    OptionsFixture f;
    f.WriteAutoAcceptSettings();
    DesktopSession session(f.Options());
    StartAndSettle(session);
    // Kept to compare by address later: a replaced thread would show as a different pointer.
    TSniffThread *first = session.Main->SniffThread;
    QVERIFY(first);

    // The same signal the monitor window sends when the user asks for the options; the two windows
    // swap places, and Ok swaps them back.
    emit session.Gui->OptionsRequested();
    QVERIFY(session.Main->isVisible());
    QVERIFY(!session.Gui->isVisible());
    Controls(session.Main).ListBox1->setCurrentRow(1); // disabled for the user; the position stays
    Controls(session.Main).Button1->click();

    QCOMPARE(session.Main->SniffThread, first);
    // The test does not wait between the start and here, so a second entry could come only from an
    // extra tick made by the second Ok.
    QCOMPARE(session.Gui->DownHistory.size(), 1);
    QCOMPARE(f.UpdateSteps, 1);
    QVERIFY(!Controls(session.Main).ListBox1->isEnabled());
    QVERIFY(session.Gui->isVisible());
}

void TestDesktopSession::firstAcceptanceRunsTheUpdateStepOnce()
{
    OptionsFixture f; // its reminder file says never to ask the server
    f.WriteAutoAcceptSettings();
    MainFormOptions options = f.Options();
    // Without a step of the fixture's to count, the form uses its own BUpdatesCheck1, whose
    // request counter is checked below.
    options.UpdateStep = nullptr;
    DesktopSession session(options);
    StartAndSettle(session);
    QVERIFY(!session.Main->State.CaptureNotStarted);
    QCOMPARE(session.Main->BUpdatesCheck1->RequestsMade, 0);
    // The reminder file said not to ask: no request, and no text claiming a check.
    QCOMPARE(session.Gui->StatusText(), QString());
    QVERIFY(f.HandlerErrors.isEmpty());

    // Starts the second acceptance from a known empty line, so any text found afterwards would
    // come from a repeated update step.
    session.Gui->SetStatusText(QString());
    emit session.Gui->OptionsRequested();
    Controls(session.Main).Button1->click();
    QCOMPARE(session.Gui->StatusText(), QString());
}

void TestDesktopSession::appliesSettingsToMonitorWindowAndFollowsIt()
{
    OptionsFixture f;
    f.WriteAutoAcceptSettings("fapbytes=3145728\n");
    DesktopSession session(f.Options());
    Controls ui(session.Main);
    // Shown without waiting for the timer, so the Ok below is the first acceptance and carries the
    // changes made here.
    session.ShowOptions();
    ui.TrackBar1->setValue(0);
    ui.CheckBox3->setChecked(true);
    ui.CheckBox1->setChecked(true);
    ui.Button1->click();

    // The slider's lowest position is passed on as it is: the window becomes fully transparent,
    // with no lower bound applied.
    QCOMPARE(session.Gui->windowOpacity(), 0.0);
    auto *onTop = session.Gui->findChild<QAction *>("Alwaysontop1");
    QVERIFY(onTop);
    // One box drives both the check mark of the window's menu item and State.OnTop; if they
    // differed, the menu would show the wrong state.
    QVERIFY(onTop->isChecked());
    QVERIFY(session.Main->State.OnTop);

    // The window's own "Always on top" item sets the box; nothing is saved until the next Ok.
    emit session.Gui->OnTopToggled(false);
    QVERIFY(!ui.CheckBox3->isChecked());

    // Tools > Options... refreshes the level box from the bucket.
    {
        // The level is shared with the counting, so it is written under CounterLock. The inner
        // block releases the lock before the form is asked to read the level.
        std::lock_guard lock(session.Main->State.CounterLock);
        session.Main->State.FapBytes = 1572864;
    }
    // A stale text that must be replaced: the box shows units of 1048576 bytes, and 1572864 /
    // 1048576 is 1.5.
    ui.Edit11->setText("9");
    emit session.Gui->OptionsRequested();
    QCOMPARE(ui.Edit11->text(), QStringLiteral("1.5"));
    QVERIFY(session.Main->isVisible());
    QVERIFY(!session.Gui->isVisible());

    QSignalSpy closed(session.Main, &TfrmMain::FormClosed);
    // A close request from the monitor window has to end in the options form's FormClosed, exactly
    // once, since that signal is what announces the end of the program.
    emit session.Gui->CloseRequested();
    QCOMPARE(closed.count(), 1);
}

void TestDesktopSession::savesLevelEveryTenSecondsFromCreation()
{
    OptionsFixture f;
    double now = OptionsFixture::kNow;
    MainFormOptions options = f.Options();
    // The clock reads the local variable by reference, so the test can move time on. The variable
    // is declared before the session and therefore outlives it.
    options.Clock = [&now] { return now; };
    f.Write("tarnwick.ini", "[System]\nShowOptions=1\nlastshut=40000.5\nfapbytes=2048\n");
    DesktopSession session(options);
    // The timer runs from creation: the form is never shown or accepted in this test.
    QVERIFY(session.Main->Timer2->isActive());
    QCOMPARE(session.Main->Timer2->interval(), 10000);

    for (int i = 1; i <= 3; ++i) {
        // The clock counts in days, so ten seconds are 10 / 86400, about 0.000116. The saved time
        // needs enough decimals for such a step to survive being written and read back.
        now = OptionsFixture::kNow + i * 10.0 / 86400.0;
        {
            std::lock_guard lock(session.Main->State.CounterLock);
            session.Main->State.FapBytes = 1000 * i;
        }
        // The handler is called directly instead of waiting ten seconds; that the timer is running
        // with this interval was checked above.
        session.Main->Timer2Timer();
        QCOMPARE(IniValue(f, "System", "fapbytes"), QString::number(1000 * i));
        QCOMPARE(IniFile(f.Dir() + "tarnwick.ini").ReadString("System", "lastshut", "").toDouble(), now);
    }
    QVERIFY(f.HandlerErrors.isEmpty());
}

void TestDesktopSession::cancelBeforeAcceptanceEndsAndSavesOnlyTheLevel()
{
    OptionsFixture f;
    // The fixture has no settings file here, so the form stays open and whatever is found on disk
    // later was written by this run.
    DesktopSession session(f.Options());
    QSignalSpy closed(session.Main, &TfrmMain::FormClosed);
    StartAndSettle(session);
    // A choice is made but not accepted. The missing adapter key at the end shows that Cancel
    // dropped it.
    Controls(session.Main).ListBox1->setCurrentRow(0);
    Controls(session.Main).Button2->click();
    QCOMPARE(closed.count(), 1);
    // Cancel itself writes nothing; the level and the time of last use are saved only by ShutDown.
    QVERIFY(!f.Exists("tarnwick.ini"));

    session.ShutDown();
    IniFile ini(f.Dir() + "tarnwick.ini");
    QCOMPARE(ini.ReadString("System", "fapbytes", "<none>"), QStringLiteral("0"));
    QCOMPARE(ini.ReadString("System", "lastshut", "<none>").toDouble(), OptionsFixture::kNow);
    QVERIFY(!ini.ValueExists("System", "adapter"));
    QVERIFY(!ini.ValueExists("System", "ShowOptions"));
    QVERIFY(!ini.ValueExists("Ping", "url"));
}

void TestDesktopSession::closingWhileMonitoringStopsCountingThenSaves_data()
{
    QTest::addColumn<bool>("monitorWindowsCloseBox");
    QTest::newRow("the options form's close box") << false;
    // Without a tray the monitor window's close box cannot hide it; it ends the program.
    QTest::newRow("the monitor window's close box, no tray") << true;
}

// Both ways of closing must lead to the same end: one FormClosed, windows released, and the
// counted bytes in the file.
void TestDesktopSession::closingWhileMonitoringStopsCountingThenSaves()
{
    QFETCH(bool, monitorWindowsCloseBox);
    OptionsFixture f;
    // No recharge, so the level is exactly what was counted.
    f.WriteAutoAcceptSettings("faprecharge=0\n");
    const QString capture = f.Dir() + "three.pcap";
    // Three frames of 1000 bytes from an outside address to the LAN address count as downloads,
    // 3000 bytes in all.
    tarnwick::test::WriteCapture(capture, 3, 1000, "203.0.113.5", "192.168.1.10");
    MainFormOptions options = f.Options();
    options.ReplayFile = capture;
    options.ReplayFast = true;
    DesktopSession session(options);
    // Applies to both rows; with a tray the monitor window's close box could merely hide it, and
    // no FormClosed would follow.
    session.Gui->SetTrayAvailable([] { return false; });
    StartAndSettle(session);
    QVERIFY(session.Main->SniffThread);
    // The replay's ticks run on this thread: the event loop turns while it plays.
    QTRY_VERIFY_WITH_TIMEOUT(!session.Main->SniffThread->Running(), 10000);
    {
        std::lock_guard lock(session.Main->State.CounterLock);
        // The level starts at 1048576 from the fixture's settings, so the full count is 1051576,
        // the number looked for in the file after shutdown.
        QCOMPARE(session.Main->State.FapBytes, 1048576 + 3000);
    }

    QSignalSpy closed(session.Main, &TfrmMain::FormClosed);
    if (monitorWindowsCloseBox) {
        QVERIFY(session.Gui->isVisible());
        session.Gui->close();
    } else {
        QVERIFY(session.Main->close()); // the title-bar close box, hidden or not
    }
    QCOMPARE(closed.count(), 1);
    session.ShutDown();
    // ShutDown clears the session's pointers as well as the global ones, so nothing is left
    // pointing at a destroyed window.
    QVERIFY(!session.Main && !session.Gui && !frmGui && !frmMain);
    // Read only after the windows are gone: the value must have reached the disk during the
    // shutdown, not at some later time.
    QCOMPARE(IniValue(f, "System", "fapbytes"), QStringLiteral("1051576"));
    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(f.Reports.isEmpty());
}

// The hard case of ending: frames are still arriving on a live capture while the program closes.
// It needs a loopback device and the right to capture on it, and is skipped otherwise.
void TestDesktopSession::shutdownWhileLiveCaptureRuns()
{
    // Becomes the position of lo among pcap's devices, counted from 0, which is what the adapter
    // key holds; -1 means not found.
    int loopback = -1;
    {
        pcap_if_t *all = nullptr;
        char error[PCAP_ERRBUF_SIZE] = {};
        if (pcap_findalldevs(&all, error) == 0) {
            int i = 0;
            for (pcap_if_t *d = all; d; d = d->next, ++i)
                if (qstrcmp(d->name, "lo") == 0) loopback = i;
            // Frees the names as well, so only the index is kept.
            pcap_freealldevs(all);
        }
        if (loopback < 0) QSKIP("no loopback device to capture on");
        // Tries the capture first, so that missing rights skip the test instead of failing it, and
        // closes it again before the session opens its own.
        pcap_t *probe = pcap_open_live("lo", 65536, 1, 1000, error);
        if (!probe) QSKIP(qPrintable(QStringLiteral("capturing on lo needs CAP_NET_RAW: ") + QString::fromLocal8Bit(error)));
        pcap_close(probe);
    }

    OptionsFixture f;
    // Frames from 127.0.0.1 to 127.0.0.2, this computer's only LAN address here, are downloads.
    f.Write("tarnwick.ini", QStringLiteral("[System]\nShowOptions=0\nadapter=%1\nuse192=0\nlastshut=40000.5\n"
                                           "fapbytes=0\nfaprecharge=0\nlanIPCount=1\n[LANIPS]\nIP0=127.0.0.2\n")
                                .arg(loopback));
    MainFormOptions options = f.Options();
    // Drops the fixture's device list so that the form uses the machine's real one, to which the
    // index found above belongs. Clearing the replay file makes the capture a live one.
    options.Devices.reset();
    options.ReplayFile.clear();
    options.ReplayFast = false;
    DesktopSession session(options);
    StartAndSettle(session);
    QVERIFY(session.Main->Live);
    TSniffThread *live = session.Main->Live->Live().Thread();
    QVERIFY(live);
    // The device is opened on the capture thread, so the status means nothing until that has
    // finished.
    QVERIFY(live->WaitUntilOpened(std::chrono::seconds(10)));
    QCOMPARE(live->Status(), CaptureStatus::Capturing);

    QUdpSocket receiver;
    // Port 0 lets the system choose a free port. The socket is never read; it is there so that the
    // kernel does not answer each datagram with a port-unreachable message, which would be traffic
    // in the other direction.
    QVERIFY(receiver.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const quint16 port = receiver.localPort();
    // A sender that keeps the capture busy until the program has ended.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
        to.sin_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        // Ten such payloads are already enough for the 10000 bytes waited for below.
        const char payload[1000] = {};
        while (sending.load()) {
            ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });
    std::int32_t counted = 0;
    // The outcome is kept and checked only after the sender is joined: a failing QVERIFY returns
    // at once, and destroying a std::thread that is still joinable ends the whole test program.
    const bool seen = QTest::qWaitFor(
        [&] {
            std::lock_guard lock(session.Main->State.CounterLock);
            // The last reading is kept for the comparison at the end. With faprecharge=0 the level
            // only grows, so the saved one may be higher, by the frames that came after this
            // reading, but not lower.
            counted = session.Main->State.FapBytes;
            return counted >= 10000;
        },
        20000);

    QSignalSpy closed(session.Main, &TfrmMain::FormClosed);
    session.Main->close();
    session.ShutDown(); // the capture loop is broken and joined before anything is released
    // Stopped only after ShutDown has returned, so the capture was under load for the whole
    // shutdown.
    sending = false;
    sender.join();
    QVERIFY(seen);
    QCOMPARE(closed.count(), 1);
    QVERIFY(!session.Main && !frmMain && !frmGui);
    // The level saved at exit holds everything counted until the capture stopped.
    QVERIFY(IniValue(f, "System", "fapbytes").toLongLong() >= counted);
    QVERIFY(f.Reports.isEmpty());
    QVERIFY(f.HandlerErrors.isEmpty());
}

void TestDesktopSession::generalErrorReportShowsEscapedErrorAndGoesOn()
{
    OptionsFixture f;
    // The report depends on this application class, which is why main creates it; with a plain
    // QApplication the exception would pass through to the test.
    QVERIFY(qobject_cast<TarnwickApplication *>(QCoreApplication::instance()));
    Thrower thrower;
    QEvent event(QEvent::User);
    // sendEvent goes through the application's notify, where the exception is caught. The event
    // then counts as not handled, hence false, and the program goes on.
    QVERIFY(!QCoreApplication::sendEvent(&thrower, &event));
    QCOMPARE(f.HandlerErrors, QStringList{"escaped from a handler"});
}

// Runs the built program as a process of its own, because a signal sent to the test would end the
// test.
void TestDesktopSession::terminationSignalEndsThroughOrderedShutdown()
{
    const QString program = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");
    if (!QFileInfo(program).isExecutable()) QSKIP("the tarnwick program is not built");
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nShowOptions=1\nlastshut=40000.5\nfapbytes=4096\n");

    for (int signal : {SIGTERM, SIGINT}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Needs no display. The private runtime and configuration folders keep the child away from
        // the user's settings and from an instance that is already running, which would take over
        // and let the child exit.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", f.Dir());
        env.insert("XDG_CONFIG_HOME", f.Dir() + "config");
        process.setProcessEnvironment(env);
        process.start(program, {"--settings", f.Dir()});
        QVERIFY(process.waitForStarted());
        // Up when it answers on its single-instance socket (which also asks it to the front).
        const QString socketName = f.Dir() + "tarnwick-" + QString::number(::getuid());
        // Tries with a new socket each time, as the program may not be listening yet; 20 seconds
        // is the limit, not the usual wait.
        QVERIFY(QTest::qWaitFor(
            [&] {
                QLocalSocket probe;
                probe.connectToServer(socketName);
                return probe.waitForConnected(100);
            },
            20000));
        ::kill(static_cast<pid_t>(process.processId()), signal);
        QVERIFY(process.waitForFinished(20000));
        // A process killed by the signal's default action would be reported as CrashExit, so
        // NormalExit with code 0 shows that the program ended by itself.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        IniFile ini(f.Dir() + "tarnwick.ini");
        // Saved at exit: the time of last use moved on, and the credit for it emptied the bucket.
        QCOMPARE(ini.ReadString("System", "fapbytes", "<none>"), QStringLiteral("0"));
        QVERIFY(ini.ReadString("System", "lastshut", "0").toDouble() > 40000.5);
        // The first round left a fresh time and an empty level in the file. Without the old values
        // the round for SIGINT would find 0 even if nothing were saved.
        f.Write("tarnwick.ini", "[System]\nShowOptions=1\nlastshut=40000.5\nfapbytes=4096\n");
    }
}

// Refreshes docs/screenshots/options-*.png when TARNWICK_SCREENSHOTS names the folder to write to.
void TestDesktopSession::screenshotsOfThePages()
{
    const QString out = qEnvironmentVariable("TARNWICK_SCREENSHOTS");
    if (out.isEmpty()) QSKIP("set TARNWICK_SCREENSHOTS to a folder to take the screenshots");
    OptionsFixture f;
    QFile plans(QStringLiteral(TARNWICK_SOURCE_DIR "/monitor/options/plans.ini"));
    QVERIFY(plans.open(QIODevice::ReadOnly));
    // The shipped plans are copied beside the settings so that Plan=1 picks a real entry and the
    // picture shows what users see.
    f.Write("plans.ini", QString::fromUtf8(plans.readAll()));
    // Values chosen to look like real use: in units of 1048576 bytes, fapmaxonp is 138, tsht is 92
    // and fapbytes is 22.5.
    f.Write("tarnwick.ini", "[System]\nadapter=1\nPlan=1\nlanIPCount=1\nignIPCount=1\nlastshut=40000.5\n"
                            "faprecharge=6144\nfapmaxonp=144703488\ntsht=96468992\nfapbytes=23592960\n"
                            "useop=1\nopst=0.0833333333333333\nopet=0.291666666666667\n"
                            "[LANIPS]\nIP0=192.168.1.10\n[IGNIPS]\nIP0=192.0.2.53\n"
                            "[IPv6]\nlocalcount=1\nlocal0=2001:db8:17:a00::/56\nignoredcount=1\nignored0=2001:db8::53\n");
    // adapter=1 counts from 0 and so selects the second device; the last one has an empty name, so
    // the picture also shows how the list presents that.
    DesktopSession session(f.Options({QStringLiteral("Loopback"), QStringLiteral("Intel(R) Ethernet Connection I219-V"),
                                      QStringLiteral("Wireless Network Adapter"), QString()}));
    session.Main->show();
    QTabWidget *pages = Controls(session.Main).PageControl1;
    // In the order of the tabs, since the loop uses one index for both; a new or moved tab needs a
    // change here and in the loop's limit.
    const char *names[] = {"options-network.png", "options-plan.png", "options-cosmetic.png", "options-ipv6.png",
                           "options-alerts.png"};
    for (int i = 0; i < 5; ++i) {
        pages->setCurrentIndex(i);
        // Lets the newly selected page be laid out and painted before it is grabbed.
        QCoreApplication::processEvents();
        QVERIFY(session.Main->grab().save(out + QLatin1Char('/') + QLatin1String(names[i])));
    }
}

int main(int argc, char **argv)
{
    TarnwickApplication app(argc, argv);
    // The tests close and hide windows all the time; by default Qt would take the last one closing
    // as a request to quit.
    app.setQuitOnLastWindowClosed(false);
    TestDesktopSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopsession.moc"
