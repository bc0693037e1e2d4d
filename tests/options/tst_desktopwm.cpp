// The desktop under a real X server and window manager, both started by the test itself: the
// on-top style as the window manager sees it, at start and when toggled; a window of the program
// opened above the monitor kept on top; and a failed automatic update check that opens no window
// and leaves the menus working.
#include "monitor/options/DesktopSession.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/window/AboutBox.h"
#include "monitor/window/Guiunit.h"
#include "support/OptionsFixture.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace tarnwick;
using tarnwick::test::OptionsFixture;

#if defined(__SANITIZE_ADDRESS__)
// The X platform plugin starts libxkbcommon-x11, whose strndup of a keymap name reads past the
// reply that libxcb allocated (not this program's code); the sanitizer's own string checks would
// stop the test before it begins. Everything else stays checked.
extern "C" const char *__asan_default_options() { return "intercept_strndup=0"; }
#endif

namespace {

pid_t g_server = -1;
pid_t g_windowManager = -1;

pid_t Spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

void Stop(pid_t &pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// An X server on a free display (it names the display itself), then the window manager on it.
// Empty when either program is missing or the server does not come up within the deadline.
QString StartDesktop()
{
    const bool haveAll = !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() &&
                         !QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty() &&
                         !QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty();
    if (!haveAll) return {};
    int fds[2];
    if (::pipe(fds) != 0) return {};
    g_server = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (g_server > 0 && ::poll(&p, 1, 30000) > 0) {
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        Stop(g_server);
        return {};
    }
    const QString display = QStringLiteral(":") + QString::fromStdString(number);
    ::setenv("DISPLAY", display.toLocal8Bit().constData(), 1);
    g_windowManager = Spawn({"openbox", "--sm-disable"});
    return display;
}

QString Prop(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("xprop"), args);
    if (!p.waitForFinished(10000)) return {};
    return QString::fromLatin1(p.readAllStandardOutput());
}

bool Above(QWidget *w)
{
    return Prop({QStringLiteral("-id"), QString::number(w->winId()), QStringLiteral("_NET_WM_STATE")})
        .contains(QStringLiteral("_NET_WM_STATE_ABOVE"));
}

// Bottom to top, as the window manager stacks its clients.
QStringList Stacking()
{
    const QString out = Prop({QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    const qsizetype hash = out.indexOf(QLatin1Char('#'));
    QStringList ids;
    if (hash < 0) return ids;
    for (const QString &id : out.mid(hash + 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        ids << QString::number(id.trimmed().toULongLong(nullptr, 16));
    return ids;
}

// Windows of the program on screen besides the given one (menus and tooltips not counted).
QStringList OtherWindows(QWidget *except)
{
    QStringList out;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w == except || !w->isVisible()) continue;
        if (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog)
            out << QStringLiteral("%1 '%2'").arg(QLatin1String(w->metaObject()->className()), w->windowTitle());
    }
    return out;
}

void StartAndSettle(DesktopSession &session)
{
    session.ShowOptions();
    QTRY_VERIFY_WITH_TIMEOUT(!session.Main->Timer1->isActive() && !session.Main->State.FirstActivation, 5000);
}

} // namespace

class TestDesktopWm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void onTopFollowsTheSetting_data();
    void onTopFollowsTheSetting();
    void windowsOfTheProgramOpenAboveTheMonitor();
    void failedUpdateCheckOpensNoWindow();
};

void TestDesktopWm::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs Xvfb, openbox and xprop (scripts/install-deps.sh --tests)");
    // The window manager announces itself on the root window once it runs.
    QTRY_VERIFY_WITH_TIMEOUT(
        Prop({QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}).contains(QStringLiteral("window id")),
        30000);
}

void TestDesktopWm::onTopFollowsTheSetting_data()
{
    QTest::addColumn<bool>("onTop");
    QTest::newRow("saved on") << true;
    QTest::newRow("saved off") << false;
}

void TestDesktopWm::onTopFollowsTheSetting()
{
    QFETCH(bool, onTop);
    OptionsFixture f;
    f.WriteAutoAcceptSettings(onTop ? QStringLiteral("OnTop=1\n") : QStringLiteral("OnTop=0\n"));
    DesktopSession session(f.Options());
    session.Gui->SetTrayAvailable([] { return false; });
    StartAndSettle(session);
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->isVisible(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Above(session.Gui), onTop, 10000);

    // Toggled from the menu, both ways; the window stays where it was.
    auto *item = session.Gui->findChild<QAction *>(QStringLiteral("Alwaysontop1"));
    QVERIFY(item);
    for (bool expected : {!onTop, onTop}) {
        item->trigger();
        QCOMPARE(item->isChecked(), expected);
        QTRY_VERIFY_WITH_TIMEOUT(session.Gui->isVisible(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(Above(session.Gui), expected, 10000);
        QCOMPARE(session.Gui->StaysOnTop(), expected);
    }
}

void TestDesktopWm::windowsOfTheProgramOpenAboveTheMonitor()
{
    OptionsFixture f;
    f.WriteAutoAcceptSettings(QStringLiteral("OnTop=1\n"));
    DesktopSession session(f.Options());
    session.Gui->SetTrayAvailable([] { return false; });
    StartAndSettle(session);
    QTRY_COMPARE_WITH_TIMEOUT(Above(session.Gui), true, 10000);

    session.Gui->About1Click();
    QWidget *about = session.Gui->AboutBox;
    QTRY_VERIFY_WITH_TIMEOUT(about->isVisible(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Above(about), true, 10000);
    const QString monitorId = QString::number(session.Gui->winId());
    const QString aboutId = QString::number(about->winId());
    QTRY_VERIFY_WITH_TIMEOUT(Stacking().indexOf(aboutId) > Stacking().indexOf(monitorId), 10000);
    // The keeper leaves the monitor where it is while the box is open.
    QTest::qWait(300);
    QVERIFY(Stacking().indexOf(aboutId) > Stacking().indexOf(monitorId));
    about->close();
}

void TestDesktopWm::failedUpdateCheckOpensNoWindow()
{
    // A port nobody listens on: the check fails at once, as it does for a user who is offline.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(closed.serverPort());
    closed.close();
    qputenv("TARNWICK_UPDATE_HOST", host);

    OptionsFixture f;
    f.WriteAutoAcceptSettings(QStringLiteral("OnTop=1\n"));
    QFile::remove(f.Dir() + QStringLiteral("remindin.dat")); // ask the server at this start
    MainFormOptions options = f.Options();
    options.UpdateStep = nullptr; // the real check
    DesktopSession session(options);
    session.Gui->SetTrayAvailable([] { return false; });
    StartAndSettle(session);
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->StatusText().startsWith(QStringLiteral("Update check failed: ")), 30000);
    qunsetenv("TARNWICK_UPDATE_HOST");
    QCOMPARE(session.Main->BUpdatesCheck1->RequestsMade, 1);

    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(f.Reports.isEmpty());
    QCOMPARE(OtherWindows(session.Gui), QStringList());
    QVERIFY(!QApplication::activeModalWidget());

    // The window's menus open from the keyboard: Alt+T is Tools.
    session.Gui->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->isActiveWindow(), 5000);
    QTest::keyClick(session.Gui, Qt::Key_T, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), 5000);
    QCOMPARE(QApplication::activePopupWidget()->objectName(), QStringLiteral("Toola1"));
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), 5000);

    // The tray's menu opens (no box holds the program), and closes with Esc.
    session.Gui->PopupMenu1->popup(session.Gui->mapToGlobal(QPoint(20, 20)));
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->PopupMenu1->isVisible(), 5000);
    QTest::keyClick(session.Gui->PopupMenu1, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!session.Gui->PopupMenu1->isVisible(), 5000);
}

int main(int argc, char **argv)
{
    // The test's own desktop: never the user's display, and never the headless platform that the
    // other GUI tests use.
    const QString display = StartDesktop();
    if (!display.isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        TestDesktopWm test;
        status = QTest::qExec(&test, argc, argv);
    }
    Stop(g_windowManager);
    Stop(g_server);
    return status;
}

#include "tst_desktopwm.moc"
