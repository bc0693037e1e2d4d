// A desktop that shows the gateway's bucket: the choice of source on its own options page, and
// the monitor window driven by a service started here, stale while the service is away and
// live again when it is back.
#include "support/OptionsFixture.h"

#include "monitor/capture/SniffThread.h"
#include "monitor/options/DesktopSession.h"
#include "monitor/options/RemoteSession.h"
#include "monitor/options/SourcePage.h"
#include "monitor/service/HttpService.h"
#include "monitor/service/StatusFormat.h"
#include "monitor/window/Guiunit.h"
#include "platform/IniFile.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;

namespace {

// Builds one reading whose bucket figures agree with each other: 96888422 full less 1000000 used
// leaves 95888422. Only the download total varies between calls, so the total seen in the window
// tells which published reading has arrived.
TickResult Served(std::int64_t totalDown)
{
    TickResult r;
    r.Totals.TotalDown = totalDown;
    r.FapMax = 96888422;
    r.FapBytes = 1000000;
    r.RemainingAllowance = 95888422;
    r.FapRecharge = 4096;
    r.LevelFraction = 95888422.0 / 96888422.0;
    // The fraction above is about 0.9897, and the percentage is that value cut down rather than
    // rounded: 98, not 99. The window test expects "98%" for it.
    r.LevelPercent = 98;
    r.Totals.PacketsReceived = 4242;
    r.Now = 40000.5;
    return r;
}

// A missing label gives text such as "<no Label2>" instead of a null pointer, so a comparison
// fails with the label's name in its message rather than crashing the run.
QString LabelText(QWidget *w, const char *name)
{
    auto *l = w->findChild<QLabel *>(QLatin1String(name));
    return l ? l->text() : QStringLiteral("<no %1>").arg(QLatin1String(name));
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". The window tests each start their own server on the loopback address and pass its
// URL to a DesktopSession through the Source option.
class TestSourcePage : public QObject {
    Q_OBJECT
private slots:
    void keepsTheChoiceInItsOwnSection_data();
    void keepsTheChoiceInItsOwnSection();
    void showsTheServicesFiguresAndStaleWhileItIsAway();
    void aViewerShowsTheServiceBeforeItsOptionsAreAccepted();
    void namesAWrongServerInTheStatusLine_data();
    void namesAWrongServerInTheStatusLine();
};

void TestSourcePage::keepsTheChoiceInItsOwnSection_data()
{
    QTest::addColumn<bool>("service");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("savedUrl");
    // The first row types an address but leaves "this computer" chosen, so no URL may be saved.
    // The second has a blank at either end of the address, which must be gone from the saved URL.
    QTest::newRow("this computer") << false << "http://gw:8765" << "" << "";
    QTest::newRow("a service with a token") << true << " http://192.168.1.1:8765 " << "t0k3n" << "http://192.168.1.1:8765";
}

void TestSourcePage::keepsTheChoiceInItsOwnSection()
{
    QFETCH(bool, service);
    QFETCH(QString, address);
    QFETCH(QString, token);
    QFETCH(QString, savedUrl);
    OptionsFixture f;
    // An unrelated section is in place first, so that a save which rewrites or reorders the file
    // shows up below.
    f.Write(QStringLiteral("tarnwick.ini"), QStringLiteral("[System]\nadapter=1\n"));
    {
        // The page lives in its own block and is destroyed before the file is read, so what
        // follows depends on the saved settings alone.
        SourcePage page;
        page.findChild<QRadioButton *>(service ? "RadioService" : "RadioThisComputer")->setChecked(true);
        page.findChild<QLineEdit *>("EditServiceAddress")->setText(address);
        page.findChild<QLineEdit *>("EditServiceToken")->setText(token);
        page.Save();
    }
    const QString text = f.Read(QStringLiteral("tarnwick.ini"));
    QVERIFY(text.startsWith(QLatin1String("[System]\nadapter=1\n"))); // the earlier sections as they were
    QCOMPARE(IniFile(f.Dir() + "tarnwick.ini").ReadString("Source", "url", "<none>"), service ? savedUrl : QStringLiteral("<none>"));
    // A second page starts from the file, which proves that the saved choice can be read back and
    // that the address field is enabled only for a service.
    SourcePage again;
    QCOMPARE(again.findChild<QRadioButton *>("RadioService")->isChecked(), service);
    QCOMPARE(again.findChild<QLineEdit *>("EditServiceAddress")->isEnabled(), service);
    QCOMPARE(again.Choice().Url, savedUrl);
}

void TestSourcePage::showsTheServicesFiguresAndStaleWhileItIsAway()
{
    HttpService service({QStringLiteral("1.11"), QStringLiteral("eth1")});
    QString error;
    QVERIFY2(service.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error), qPrintable(error));
    // Port 0 let the system pick a free port. The number is kept because the service must come
    // back on the same one after its stop.
    const quint16 port = service.Port();
    service.Publish(Served(1234567));
    // The service ticks on its own clock, as it would on the gateway.
    std::int64_t total = 1234567;
    QTimer ticker;
    // The total is captured by reference, so a later change to the variable goes out with the next
    // tick without a new connection.
    connect(&ticker, &QTimer::timeout, [&] { service.Publish(Served(total)); });
    ticker.start(200);

    OptionsFixture f;
    f.WriteAutoAcceptSettings();
    MainFormOptions options = f.Options();
    options.Source = QStringLiteral("http://127.0.0.1:%1").arg(port);
    DesktopSession session(options);
    session.ShowOptions();
    // The settings accept the options without a click; the test goes on once that first activation
    // is over and its timer has stopped.
    QTRY_VERIFY_WITH_TIMEOUT(!session.Main->State.FirstActivation && !session.Main->Timer1->isActive(), 5000);
    auto *remote = session.Main->findChild<RemoteSession *>();
    QVERIFY(remote);
    remote->Source()->SetTimings(100, 400, 2000);

    QTRY_COMPARE_WITH_TIMEOUT(LabelText(session.Gui, "Label2"), QStringLiteral("1,234,567"), 10000);
    QCOMPARE(LabelText(session.Gui, "Label28"), QStringLiteral("4,242"));
    QCOMPARE(LabelText(session.Gui, "Label12"), QStringLiteral("98%"));
    QVERIFY(!session.Gui->FiguresStale());
    QVERIFY(session.Gui->StatusText().contains(QLatin1String("eth1")));
    // No capture and no local model.
    QVERIFY(!session.Main->SniffThread);
    QVERIFY(!session.Gui->SpeedsTimer->isActive());

    // The ticker stops first, so nothing is published to a service that has been stopped.
    ticker.stop();
    service.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->FiguresStale(), 10000);
    QVERIFY(session.Gui->StatusText().contains(QLatin1String("unreachable")));
    // TARNWICK_SCREENSHOTS names a folder to keep a picture of the stale window in.
    if (const QString out = qEnvironmentVariable("TARNWICK_SCREENSHOTS"); !out.isEmpty()) {
        // The picture is taken of a shown window after pending events have run; it is hidden again
        // so that the rest of the test runs the same with or without the variable.
        session.Gui->show();
        QCoreApplication::processEvents();
        QVERIFY(session.Gui->grab().save(out + QStringLiteral("/monitor-remote-stale.png")));
        session.Gui->hide();
    }
    QCOMPARE(LabelText(session.Gui, "Label2"), QStringLiteral("1,234,567")); // the last figures, stale

    // A figure not used before the stop: "7,654,321" can only come from the restarted service,
    // never from the stale display.
    total = 7654321;
    // The session still holds the address it was given at the start, so another port would leave
    // it stale until the wait below runs out.
    QVERIFY2(service.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:%1").arg(port)), error), qPrintable(error));
    service.Publish(Served(total));
    ticker.start(200);
    QTRY_COMPARE_WITH_TIMEOUT(LabelText(session.Gui, "Label2"), QStringLiteral("7,654,321"), 10000);
    QVERIFY(!session.Gui->FiguresStale());
    ticker.stop();
    session.ShutDown();
}

// A viewer's first start: the options stay on screen (ShowOptions by default), no adapter and no
// LAN address are chosen. The service is shown at once, and "Ok" is accepted without either:
// nothing is captured here.
void TestSourcePage::aViewerShowsTheServiceBeforeItsOptionsAreAccepted()
{
    HttpService service({QStringLiteral("1.11"), QStringLiteral("eth1")});
    QString error;
    QVERIFY2(service.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error), qPrintable(error));
    service.Publish(Served(1234567));
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { service.Publish(Served(1234567)); });
    ticker.start(200);

    OptionsFixture f;
    // Written by hand instead of with the auto-accept settings, so the options wait for the click
    // further down.
    f.Write(QStringLiteral("tarnwick.ini"), QStringLiteral("[System]\nuse192=0\nlastshut=40000.5\n"));
    MainFormOptions options = f.Options();
    options.Source = QStringLiteral("http://127.0.0.1:%1").arg(service.Port());
    DesktopSession session(options);
    session.ShowOptions();
    // The figures reach the monitor window's labels while that window is still hidden behind the
    // options.
    QTRY_COMPARE_WITH_TIMEOUT(LabelText(session.Gui, "Label2"), QStringLiteral("1,234,567"), 10000);
    QVERIFY(session.Gui->StatusText().startsWith(QLatin1String("Showing the Tarnwick service at")));
    QVERIFY(session.Main->isVisible());
    QVERIFY(!session.Gui->isVisible());
    Controls controls(session.Main);
    // Confirms that no adapter is selected, without which the accepted click would prove nothing.
    QVERIFY(controls.ListBox1->selectedItems().isEmpty());

    controls.Button1->click();
    QCOMPARE(f.Reports, QStringList());
    QVERIFY(!session.Main->isVisible());
    QVERIFY(session.Gui->isVisible());
    QVERIFY(!session.Main->State.CaptureNotStarted);
    QVERIFY(!session.Main->SniffThread);
    // Accepting the options must keep the running session; a second one would mean two connections
    // feeding the same window.
    QCOMPARE(session.Main->findChildren<RemoteSession *>().size(), 1); // the one started at once
    ticker.stop();
    session.ShutDown();
}

void TestSourcePage::namesAWrongServerInTheStatusLine_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("said");
    QTest::newRow("a web page") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html></html>\n")
                                << QStringLiteral("not a Tarnwick service: it answered text/html");
    // Valid in everything but the percentage, so the message has to name that one field and its
    // value.
    TickResult absurd = Served(1);
    absurd.LevelPercent = 1000000000;
    QTest::newRow("absurd figures")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\nevent: status\ndata: " +
                      StatusJson(absurd, {QStringLiteral("1.11"), QStringLiteral("eth1")}) + "\n\n")
        << QStringLiteral("level_percent is out of range (1000000000)");
}

// The window shows nothing of such a server: it says what is wrong with it.
void TestSourcePage::namesAWrongServerInTheStatusLine()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, said);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The answer is sent on connection, without reading the request, and the socket is left open.
    // Each further attempt gets the same bytes, so the message does not depend on which attempt is
    // seen.
    connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *c = server.nextPendingConnection()) c->write(answer);
    });
    OptionsFixture f;
    f.WriteAutoAcceptSettings();
    MainFormOptions options = f.Options();
    options.Source = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    DesktopSession session(options);
    session.ShowOptions();
    // Only part of the status line is compared, as other words may stand around the reason.
    QTRY_VERIFY_WITH_TIMEOUT(session.Gui->StatusText().contains(said), 10000);
    QVERIFY(session.Gui->FiguresStale());
    session.ShutDown();
}

// The test class is declared in a source file, so its moc output has to be included after it for
// the slots to be found.
QTEST_MAIN(TestSourcePage)
#include "tst_sourcepage.moc"
