// A new user's first start (no settings file at all): no message about the time of last use, the
// figures without float noise yet saved exactly, the adapter of the default route chosen (in a
// network namespace the test makes), a plan's name only for that plan's figures, the adapter
// lines, and the options' keys (Esc, Enter, Tab from top to bottom).
#include "monitor/options/AdapterList.h"
#include "platform/IniFile.h"
#include "support/OptionsFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <sched.h>
#include <unistd.h>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;

namespace {

bool g_ownNetwork = false; // the whole test runs in a network namespace of its own

bool Ip(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QString IniValue(const OptionsFixture &f, const QString &key)
{
    return IniFile(f.Dir() + QStringLiteral("tarnwick.ini")).ReadString(QStringLiteral("System"), key, QStringLiteral("<none>"));
}

// "Home" with figures of its own, unlike the defaults (4 KB/s, 92.4 and 61.6 MB).
const char *const kPlans = "[General]\nPlansCount=1\n[Plan0]\nName=Home\nRecharge=4\nMax=92\nThrottle=61\n";

} // namespace

class TestFirstStart : public QObject {
    Q_OBJECT
private slots:
    void figuresWithoutNoiseAreSavedExactly_data();
    void figuresWithoutNoiseAreSavedExactly();
    void planNameOnlyForThatPlansFigures();
    void defaultRouteAdapterIsChosen();
    void devicesWithoutDescriptionSayWhatTheyAre();
    void escCancelsAndEnterAccepts();
    void tabFollowsThePageTopToBottom();
};

void TestFirstStart::figuresWithoutNoiseAreSavedExactly_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("max");
    QTest::addColumn<QString>("throttle");
    QTest::newRow("C") << QLocale::c() << "92.4" << "61.6";
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << "92,4" << "61,6";
}

void TestFirstStart::figuresWithoutNoiseAreSavedExactly()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, max);
    QFETCH(QString, throttle);
    OptionsFixture f;
    MainFormOptions options = f.Options();
    options.Locale = locale;
    TfrmMain form(options);
    Controls ui(&form);

    // No alarm on a first start, and no automatic acceptance either: the user fills the form in.
    QVERIFY(f.Messages.isEmpty());
    QVERIFY(!form.LastUseKnown());
    QCOMPARE(ui.Edit5->text(), QStringLiteral("4"));
    QCOMPARE(ui.Edit6->text(), max);
    QCOMPARE(ui.Edit16->text(), throttle);
    QCOMPARE(ui.Edit17->text(), QStringLiteral("255"));
    QCOMPARE(ui.Edit11->text(), QStringLiteral("0"));
    QVERIFY(ui.CheckBox7->isChecked()); // a new settings file scales the chart

    // Accepted as shown, the figures are the exact ones; a typed figure is taken as typed.
    ui.ListBox1->setCurrentRow(0);
    ui.Edit17->setText(locale.toString(300.5));
    ui.Button1->click();
    QVERIFY2(f.Reports.isEmpty(), qPrintable(f.Reports.join('|')));
    QCOMPARE(IniValue(f, "fapmaxonp"), QStringLiteral("96888422"));
    QCOMPARE(IniValue(f, "tsht"), QStringLiteral("64592281"));
    QCOMPARE(IniValue(f, "faprecharge"), QStringLiteral("4096"));
    QCOMPARE(IniValue(f, "fapmaxoffp"), QString::number(qint64(300.5 * 1048576)));
    QCOMPARE(IniValue(f, "autoaxis"), QStringLiteral("1"));
    form.StopCounting();
}

void TestFirstStart::planNameOnlyForThatPlansFigures()
{
    OptionsFixture f;
    f.Write("plans.ini", kPlans);
    TfrmMain form(f.Options());
    Controls ui(&form);
    // The defaults are not Home's figures.
    QCOMPARE(ui.ComboBox1->currentIndex(), -1);
    QCOMPARE(ui.ComboBox1->placeholderText(), QStringLiteral("Custom"));

    ui.ComboBox1->setCurrentIndex(0);
    form.ComboBox1Change();
    QCOMPARE(ui.Edit6->text(), QStringLiteral("92"));
    QCOMPARE(ui.ComboBox1->currentIndex(), 0);

    // A figure typed over the plan's: no longer that plan.
    ui.Edit6->setFocus();
    ui.Edit6->selectAll();
    QTest::keyClicks(ui.Edit6, QStringLiteral("93"));
    QCOMPARE(ui.ComboBox1->currentIndex(), -1);
    // Typed back to the plan's figure: its name again.
    ui.Edit6->selectAll();
    QTest::keyClicks(ui.Edit6, QStringLiteral("92"));
    form.PlanFiguresEdited();
    QCOMPARE(ui.ComboBox1->currentIndex(), -1); // "Custom" stays until the plan is chosen again
}

void TestFirstStart::defaultRouteAdapterIsChosen()
{
    if (!g_ownNetwork) QSKIP("needs root for a network namespace of its own");
    const QString pid = QString::number(::getpid());
    const QString route = QStringLiteral("twr") + pid, other = QStringLiteral("twx") + pid;
    const QString routePeer = QStringLiteral("twp") + pid, otherPeer = QStringLiteral("twy") + pid;
    QVERIFY(Ip({"link", "set", "lo", "up"}));
    QVERIFY(Ip({"link", "add", other, "type", "veth", "peer", "name", otherPeer}));
    QVERIFY(Ip({"link", "add", route, "type", "veth", "peer", "name", routePeer}));
    QVERIFY(Ip({"addr", "add", "10.201.0.2/24", "dev", other}));
    QVERIFY(Ip({"addr", "add", "10.200.0.2/24", "dev", route}));
    for (const QString &device : {other, otherPeer, route, routePeer}) QVERIFY(Ip({"link", "set", device, "up"}));
    QVERIFY(Ip({"route", "add", "default", "via", "10.200.0.1", "dev", route}));
    QCOMPARE(DefaultRouteDevice(), route);

    OptionsFixture f;
    MainFormOptions options = f.Options();
    options.Devices.reset(); // the capture library's own list, in this namespace
    TfrmMain form(options);
    Controls ui(&form);
    QVERIFY(f.Messages.isEmpty());
    const QList<QListWidgetItem *> chosen = ui.ListBox1->selectedItems();
    QCOMPARE(chosen.size(), 1);
    QVERIFY2(chosen.first()->text().startsWith(route + QStringLiteral(" - Ethernet, 10.200.0.2")),
             qPrintable(chosen.first()->text()));
    QVERIFY(!ui.ListBox1->findItems(other + QStringLiteral(" - Ethernet, 10.201.0.2"), Qt::MatchStartsWith).isEmpty());
    QVERIFY(!ui.ListBox1->findItems(QStringLiteral("lo - Loopback, 127.0.0.1"), Qt::MatchStartsWith).isEmpty());
    // The window a new user meets, for the documentation.
    const QString folder = qEnvironmentVariable("TARNWICK_SCREENSHOT_DIR");
    if (!folder.isEmpty()) {
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(form.grab().toImage().save(QDir(folder).filePath(QStringLiteral("options-first-start.png"))));
        form.hide();
    }

    // With a settings file the remembered choice (here: none) stands.
    OptionsFixture g;
    g.Write("tarnwick.ini", "[System]\nlastshut=40000.5\n");
    MainFormOptions later = g.Options();
    later.Devices.reset();
    TfrmMain again(later);
    QVERIFY(Controls(&again).ListBox1->selectedItems().isEmpty());
}

void TestFirstStart::devicesWithoutDescriptionSayWhatTheyAre()
{
    QCOMPARE(DeviceLine("eth0", "Ethernet", {"192.168.1.10", "fe80::1"}), QStringLiteral("eth0 - Ethernet, 192.168.1.10, fe80::1"));
    QCOMPARE(DeviceLine("tun0", QString(), {"10.8.0.2"}), QStringLiteral("tun0 - 10.8.0.2"));
    QCOMPARE(DeviceLine("eth1", QString(), {}), QStringLiteral("eth1"));
    QCOMPARE(DeviceKind("lo"), QStringLiteral("Loopback"));
    QCOMPARE(DeviceKind("../etc"), QString());

    // The routing tables: the lowest metric of the IPv4 defaults, else an IPv6 default.
    QTemporaryDir proc;
    auto write = [&](const char *name, const QByteArray &text) {
        QFile file(proc.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write("route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                   "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                   "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                   "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
    QCOMPARE(DefaultRouteDevice(proc.path()), QStringLiteral("eth0"));
    write("route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
    write("ipv6_route", "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 sat0\n");
    QCOMPARE(DefaultRouteDevice(proc.path()), QStringLiteral("sat0"));
    QCOMPARE(DefaultRouteDevice(proc.filePath("missing")), QString());
}

void TestFirstStart::escCancelsAndEnterAccepts()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Enter in a field presses Ok: here it asks for an adapter.
    ui.Edit6->setFocus();
    QTest::keyClick(ui.Edit6, Qt::Key_Return);
    QCOMPARE(f.Reports, QStringList{"Please select a network adapter from the Network tab ( first tab )."});
    // Enter on a focused button presses that button.
    ui.Button3->setFocus();
    QTest::keyClick(ui.Button3, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(ui.Edit11->text(), QStringLiteral("0"));
    QCOMPARE(f.Reports.size(), 1);
    // Esc is Cancel: before the first acceptance, it ends the program.
    QSignalSpy closed(&form, &TfrmMain::FormClosed);
    QTest::keyClick(ui.Edit6, Qt::Key_Escape);
    QCOMPARE(closed.count(), 1);
}

void TestFirstStart::tabFollowsThePageTopToBottom()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);
    ui.PageControl1->setCurrentIndex(0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QWidget *page = ui.PageControl1->currentWidget();
    ui.PageControl1->tabBar()->setFocus();
    QList<QWidget *> visited;
    for (int i = 0; i < 40 && visited.size() < 40; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *w = QApplication::focusWidget();
        if (w == ui.Button2 || w == ui.Button1 || !w) break;
        visited << w;
    }
    // Every stop lies on the page, in reading order, and the first is the adapter list.
    QVERIFY(visited.size() > 10);
    QCOMPARE(visited.first(), static_cast<QWidget *>(ui.ListBox1));
    for (int i = 1; i < visited.size(); ++i) {
        QVERIFY(page->isAncestorOf(visited[i]));
        const QPoint a = visited[i - 1]->mapTo(page, QPoint()), b = visited[i]->mapTo(page, QPoint());
        QVERIFY2(b.y() > a.y() + 6 || (std::abs(b.y() - a.y()) <= 6 && b.x() > a.x()),
                 qPrintable(visited[i - 1]->objectName() + " then " + visited[i]->objectName()));
    }
    // After the page: Cancel, then Ok.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(ui.Button2));
    QTest::keyClick(ui.Button2, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(ui.Button1));
}

int main(int argc, char **argv)
{
    // A network namespace of the test's own, made before anything starts a thread: its devices
    // and routes are the test's alone and go away with it.
    g_ownNetwork = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;
    QApplication app(argc, argv);
    TestFirstStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firststart.moc"
