// The desktop tells what is wrong without a message box: a capture refused for want of rights
// (one notification, the advice on the network page, the capture's status text kept), settings
// values that could not be used (the status line once, the dialog's list until fixed) and the
// history not being written (the status line while it lasts), each in its place among the other
// writers of the status line.
#include "support/OptionsFixture.h"

#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/capture/CaptureHelper.h"
#include "monitor/core/Notices.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/DesktopCapture.h"
#include "monitor/options/DesktopNotices.h"
#include "monitor/window/Guiunit.h"

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnwick;
using tarnwick::test::OptionsFixture;

namespace {

struct Sent {
    QString Title, Text;
};

// The options form, the monitor window and the notices between them, as the session wires them.
struct Desk {
    OptionsFixture f;
    TfrmMain main{f.Options()};
    TfrmGui gui{main.State};
    QList<Sent> sent;
    DesktopNotices *notices = new DesktopNotices(gui, main, main.State, [this](const QString &title, const QString &text) {
        sent.append({title, text});
    });

    void Tick(const QString &captureProblem = QString())
    {
        TickResult r;
        r.CaptureProblem = captureProblem;
        gui.Ticks->Publish(r);
    }
};

void Problem(const QString &key, const QString &value)
{
    Notices::Instance().SettingsProblem(QStringLiteral("/home/u/.config/tarnwick/tarnwick.ini"), QStringLiteral("Allowance"),
                                        key, value, QStringLiteral("not a number"), QStringLiteral("the default"));
}

void Fine(const QString &key)
{
    Notices::Instance().SettingsFine(QStringLiteral("/home/u/.config/tarnwick/tarnwick.ini"), QStringLiteral("Allowance"), key);
}

} // namespace

class TestDesktopNotices : public QObject {
    Q_OBJECT
private slots:
    void init() { Notices::Instance().Clear(); }
    void cleanup()
    {
        Notices::Instance().Clear();
        SetCaptureHelperPath(QString());
    }

    void aRefusedCaptureIsToldOnceAndOnTheNetworkPage_data();
    void aRefusedCaptureIsToldOnceAndOnTheNetworkPage();
    void settingsProblemsAreSaidOnceAndListedUntilFixed();
    void theHistoryProblemStandsWhileItLastsBehindTheCapture_data();
    void theHistoryProblemStandsWhileItLastsBehindTheCapture();
    void onlyItsOwnTextIsCleared();
    void screenshots();
};

void TestDesktopNotices::aRefusedCaptureIsToldOnceAndOnTheNetworkPage_data()
{
    QTest::addColumn<QString>("helper");      // the helper's script; empty: a file that may not be run
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("advice");      // a part of the advice shown
    QTest::newRow("not a member of the group") << QString() << true << QStringLiteral("then log out and log in again");
    QTest::newRow("a helper without capabilities")
        << QStringLiteral("echo 'tarnwick-capture: no permission to capture on lo (denied)' >&2\nexit 4") << true
        << QStringLiteral("sudo setcap cap_net_raw,cap_net_admin=eip ");
    QTest::newRow("another failure is no rights problem")
        << QStringLiteral("echo 'tarnwick-capture: cannot open lo: broken' >&2\nexit 5") << false << QString();
}

void TestDesktopNotices::aRefusedCaptureIsToldOnceAndOnTheNetworkPage()
{
    QFETCH(QString, helper);
    QFETCH(bool, refused);
    QFETCH(QString, advice);
    Desk d;
    // A helper that stands for the installed one: the launcher may not run it (only group members
    // may), or it runs and says it may not open the device.
    const QString path = d.f.Dir() + QStringLiteral("tarnwick-capture");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(("#!/bin/sh\n" + helper + "\n").toUtf8());
    file.close();
    QVERIFY(file.setPermissions(helper.isEmpty() ? QFile::ReadOwner | QFile::WriteOwner
                                                 : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));
    SetCaptureHelperPath(path);

    DesktopCapture capture(d.gui.Engine(), QStringLiteral("lo"), &d.gui);
    QTRY_VERIFY_WITH_TIMEOUT((d.Tick(d.main.State.CaptureProblem), !d.main.State.CaptureProblem.isEmpty()), 20000);
    // Through a few retries of the capture (every 5 ticks): still one notification.
    for (int i = 0; i < 16; ++i) {
        d.Tick(d.main.State.CaptureProblem);
        QTest::qWait(20);
    }
    QCOMPARE(d.main.State.CaptureDenied != CaptureDenial::None, refused);
    QCOMPARE(d.sent.size(), refused ? 1 : 0);
    QLabel *label = d.notices->RightsLabel();
    QVERIFY(label);
    QCOMPARE(label->isHidden(), !refused);
    if (refused) {
        QCOMPARE(d.sent.first().Text, label->text());
        QVERIFY2(label->text().contains(advice), qPrintable(label->text()));
        QVERIFY(label->text().contains(QStringLiteral("tarnwick-capture")));
        // Nothing modal: no message box at start, only the notification and the page.
        QCOMPARE(d.f.Reports, QStringList());
    } else {
        QCOMPARE(d.f.Reports, QStringList{QStringLiteral("Could not open device")});
    }
    // The status line keeps the capture's own text, with the helper's reason.
    QVERIFY2(d.gui.StatusText().startsWith(QStringLiteral("capture on \"lo\" stopped")), qPrintable(d.gui.StatusText()));
    QVERIFY(d.gui.StatusText().contains(d.main.State.CaptureProblem));
}

void TestDesktopNotices::settingsProblemsAreSaidOnceAndListedUntilFixed()
{
    Problem(QStringLiteral("BillingDay"), QStringLiteral("abc")); // read at start, before the window
    const QString first = Notices::Instance().SettingsProblems().first();
    Desk d;
    QCOMPARE(d.gui.StatusText(), QStringLiteral("Settings: ") + first);
    QLabel *list = d.notices->SettingsLabel();
    QVERIFY(list && !list->isHidden());
    QVERIFY(list->text().contains(QStringLiteral("tarnwick.ini [Allowance] BillingDay=\"abc\"")));

    // Once: another writer's text comes and goes, and the line stays empty.
    d.gui.SetStatusText(QStringLiteral("Checking for updates"));
    d.gui.SetStatusText(QString());
    d.Tick();
    QCOMPARE(d.gui.StatusText(), QString());

    // A new problem waits for the other writer's current text to go, then is said.
    d.gui.SetStatusText(QStringLiteral("Checking for updates"));
    Problem(QStringLiteral("Allowance"), QStringLiteral("100GB"));
    d.Tick();
    QCOMPARE(d.gui.StatusText(), QStringLiteral("Checking for updates"));
    QVERIFY(list->text().contains(QStringLiteral("Allowance=\"100GB\"")));
    d.gui.SetStatusText(QString());
    d.Tick();
    QVERIFY(d.gui.StatusText().startsWith(QStringLiteral("Settings: ")));
    QVERIFY(d.gui.StatusText().contains(QStringLiteral("(and 1 more, listed in the options)")));

    // Fixed: the list goes, and so does the line's text.
    Fine(QStringLiteral("BillingDay"));
    QVERIFY(!list->text().contains(QStringLiteral("BillingDay")));
    QVERIFY(d.gui.StatusText().contains(QStringLiteral("Allowance=\"100GB\"")));
    Fine(QStringLiteral("Allowance"));
    QVERIFY(list->isHidden());
    QCOMPARE(d.gui.StatusText(), QString());

    // Many at once: the dialog lists a few and counts the rest.
    for (int i = 0; i < 7; ++i) Problem(QStringLiteral("Key%1").arg(i), QStringLiteral("x"));
    QVERIFY(!list->isHidden());
    QVERIFY(list->text().contains(QStringLiteral("Key4=")));
    QVERIFY(!list->text().contains(QStringLiteral("Key5=")));
    QVERIFY(list->text().endsWith(QStringLiteral("(and 2 more)")));
}

void TestDesktopNotices::theHistoryProblemStandsWhileItLastsBehindTheCapture_data()
{
    QTest::addColumn<QString>("before");         // the line before the history fails
    QTest::addColumn<QString>("captureProblem"); // what the ticks say of the capture
    QTest::addColumn<int>("ticks");              // ticks after the failure
    QTest::addColumn<bool>("shown");
    const QString capture = QStringLiteral("capture on \"eth0\" stopped; trying again every 5 s (gone)");
    const QString update = QStringLiteral("No update available");
    QTest::newRow("an empty line") << QString() << QString() << 1 << true;
    QTest::newRow("a settings problem of its own") << QStringLiteral("settings") << QString() << 1 << true;
    QTest::newRow("the capture's loss comes first") << capture << QStringLiteral("gone") << DesktopNotices::kSpentTicks + 5 << false;
    QTest::newRow("another writer's current text") << update << QString() << 3 << false;
    QTest::newRow("another writer's spent text")
        << QStringLiteral("capturing on \"eth0\" again") << QString() << DesktopNotices::kSpentTicks + 1 << true;
}

void TestDesktopNotices::theHistoryProblemStandsWhileItLastsBehindTheCapture()
{
    QFETCH(QString, before);
    QFETCH(QString, captureProblem);
    QFETCH(int, ticks);
    QFETCH(bool, shown);
    if (before == QLatin1String("settings")) Problem(QStringLiteral("BillingDay"), QStringLiteral("0"));
    Desk d;
    if (before != QLatin1String("settings")) d.gui.SetStatusText(before);
    const QString line = d.gui.StatusText();
    d.Tick(captureProblem);
    Notices::Instance().SetHistoryProblem(QStringLiteral("cannot write /data/h.db: disk full"));
    for (int i = 0; i < ticks; ++i) d.Tick(captureProblem);
    const QString said = QStringLiteral("The usage history is not being written: cannot write /data/h.db: disk full");
    QCOMPARE(d.gui.StatusText(), shown ? said : line);

    // Written again: its text goes, and the settings problem is not said a second time.
    Notices::Instance().SetHistoryProblem(QString());
    d.Tick(captureProblem);
    QCOMPARE(d.gui.StatusText(), shown ? QString() : line);
}

void TestDesktopNotices::onlyItsOwnTextIsCleared()
{
    Desk d;
    Notices::Instance().SetHistoryProblem(QStringLiteral("cannot write: disk full"));
    QVERIFY(d.gui.StatusText().contains(QStringLiteral("disk full")));
    d.gui.SetStatusText(QStringLiteral("12 frames lost in the last minute"));
    Notices::Instance().SetHistoryProblem(QString());
    d.Tick();
    QCOMPARE(d.gui.StatusText(), QStringLiteral("12 frames lost in the last minute"));
    // Still failing after the other writer cleared its text: said again while it lasts.
    Notices::Instance().SetHistoryProblem(QStringLiteral("cannot write: disk full"));
    d.gui.SetStatusText(QString());
    d.Tick();
    QVERIFY(d.gui.StatusText().contains(QStringLiteral("disk full")));
}

// Refreshes docs/screenshots/options-capture-rights.png and monitor-capture-rights.png when
// TARNWICK_SCREENSHOTS names the folder to write to: a user outside the capture group, with a
// settings value that could not be used.
void TestDesktopNotices::screenshots()
{
    const QString out = qEnvironmentVariable("TARNWICK_SCREENSHOTS");
    if (out.isEmpty()) QSKIP("set TARNWICK_SCREENSHOTS to a folder to take the screenshots");
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nadapter=0\nlanIPCount=1\n[LANIPS]\nIP0=192.168.1.10\n");
    TfrmMain main(f.Options({QStringLiteral("lo"), QStringLiteral("Intel(R) Ethernet Connection I219-V")}));
    Notices::Instance().SettingsProblem(QStringLiteral("/home/alice/.config/tarnwick/tarnwick.ini"), QStringLiteral("Allowance"),
                                        QStringLiteral("BillingDay"), QStringLiteral("32"),
                                        QStringLiteral("not a day of the month (1-31 or last)"), QStringLiteral("day 1"));
    TfrmGui gui(main.State);
    auto *notices = new DesktopNotices(gui, main, main.State, {});
    notices->User = QStringLiteral("alice");
    QTemporaryDir lib;
    const QString path = lib.path() + QStringLiteral("/tarnwick-capture");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    SetCaptureHelperPath(path); // not executable for this user: as for one outside the group
    DesktopCapture capture(gui.Engine(), QStringLiteral("lo"), &gui);
    QTRY_VERIFY_WITH_TIMEOUT((gui.Ticks->Publish(TickResult{}), main.State.CaptureDenied != CaptureDenial::None), 20000);
    gui.Ticks->Publish(TickResult{});
    QVERIFY(!notices->RightsLabel()->isHidden());
    main.show();
    gui.show();
    QCoreApplication::processEvents();
    QVERIFY(main.grab().save(out + QStringLiteral("/options-capture-rights.png")));
    QVERIFY(gui.grab().save(out + QStringLiteral("/monitor-capture-rights.png")));
}

int main(int argc, char **argv)
{
    TarnwickApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    TestDesktopNotices test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_desktopnotices.moc"
