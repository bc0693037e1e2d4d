// "See my public IP" and "Ad my public IP" against a local public-address service: what is taken
// from a reply, the button during and after the request, and a dialog gone before the answer.
#include "monitor/core/MonitorState.h"
#include "monitor/options/PublicIp.h"
#include "tests/update/support/LocalHttpServer.h"

#include <QDesktopServices>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

using namespace tarnwick;
using tarnwick::test::LocalHttpServer;

// Stands in for the browser: records the pages it is asked to open.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Opened;
public slots:
    void open(const QUrl &url) { Opened.append(url); }
};

class TestPublicIp : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalHttpServer> server;
    std::unique_ptr<QWidget> dialog;
    QPushButton *button4 = nullptr, *bitBtn5 = nullptr;
    QListWidget *listBox2 = nullptr;
    std::unique_ptr<MonitorState> state;
    PublicIpButtons *buttons = nullptr;

    QStringList ListItems() const
    {
        QStringList items;
        for (int i = 0; i < listBox2->count(); ++i) items.append(listBox2->item(i)->text());
        return items;
    }

    // Presses "Ad my public IP" and waits for the request to end.
    bool PressAndWait()
    {
        QSignalSpy finished(buttons, &PublicIpButtons::LookupFinished);
        bitBtn5->click();
        if (bitBtn5->isEnabled()) return false; // disabled while the request runs
        return finished.wait(10000) && bitBtn5->isEnabled();
    }

private slots:
    void init()
    {
        server = std::make_unique<LocalHttpServer>();
        QVERIFY(server->Listening());
        qputenv("TARNWICK_PUBLIC_IP_HOST", server->HostPort().toLatin1());
        state = std::make_unique<MonitorState>();
        dialog = std::make_unique<QWidget>();
        button4 = new QPushButton("See my public IP", dialog.get());
        bitBtn5 = new QPushButton("Ad my public IP", dialog.get());
        listBox2 = new QListWidget(dialog.get());
        buttons = new PublicIpButtons(button4, bitBtn5, listBox2, *state, dialog.get());
    }

    void cleanup()
    {
        dialog.reset();
        state.reset();
        server.reset();
        qunsetenv("TARNWICK_PUBLIC_IP_HOST");
    }

    void parseReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("address");
        QTest::newRow("bare address") << QByteArray("203.0.113.7") << "203.0.113.7";
        QTest::newRow("padded with blanks and line breaks") << QByteArray(" \t203.0.113.7\r\n\r\n") << "203.0.113.7";
        QTest::newRow("leading zero") << QByteArray("203.0.113.07") << "";
        QTest::newRow("octet out of range") << QByteArray("203.0.113.256") << "";
        QTest::newRow("two addresses") << QByteArray("203.0.113.7\r\n198.51.100.1") << "";
        QTest::newRow("address and text") << QByteArray("203.0.113.7 (cached)") << "";
        QTest::newRow("HTML page") << QByteArray("<html><body>203.0.113.7</body></html>") << "";
        QTest::newRow("IPv6") << QByteArray("2001:db8::7") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void parseReply()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, address);
        const std::optional<QString> parsed = ParsePublicIpReply(body);
        QCOMPARE(parsed.value_or(QString()), address);
    }

    void seeMyPublicIpOpensTheServicePage()
    {
        BrowserStandIn browser;
        QDesktopServices::setUrlHandler("http", &browser, "open");
        button4->click();
        QDesktopServices::unsetUrlHandler("http");
        QCOMPARE(browser.Opened, QList<QUrl>{QUrl(server->Url("/myip.php"))});
        QVERIFY(server->Requests.isEmpty());
    }

    void addMyPublicIp_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("added");
        QTest::newRow("address") << LocalHttpServer::Reply(200, "203.0.113.7") << QStringList{"203.0.113.7"};
        QTest::newRow("padded") << LocalHttpServer::Reply(200, "\r\n  203.0.113.7 \r\n") << QStringList{"203.0.113.7"};
        QTest::newRow("without Content-Length") << LocalHttpServer::Reply(200, "203.0.113.7\n", false)
                                                << QStringList{"203.0.113.7"};
        QTest::newRow("garbage") << LocalHttpServer::Reply(200, "no ip defined") << QStringList{};
        QTest::newRow("address on an error page") << LocalHttpServer::Reply(500, "203.0.113.7") << QStringList{};
    }

    void addMyPublicIp()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, added);
        server->Route("/myipsimple.php", reply);
        QVERIFY(PressAndWait());
        // Qt's HTTP stack may send the request again when the server's close crosses its read
        // of a reply that ends with the connection (seen on a loaded machine); whatever it sends,
        // it asks the one address page and the address is added once.
        QVERIFY(!server->Requests.isEmpty());
        QVERIFY(server->Requests.size() <= 2);
        for (const auto &request : server->Requests) QCOMPARE(request.Target, QByteArray("/myipsimple.php"));
        QCOMPARE(state->LanIps, added);
        QCOMPARE(ListItems(), added);
    }

    void addedOnceOnlyAndNeverBesideAHandEntry()
    {
        state->SetLanIps({"192.168.0.5"});
        listBox2->addItem("192.168.0.5");
        server->Route("/myipsimple.php", LocalHttpServer::Reply(200, "203.0.113.7"));
        QVERIFY(PressAndWait());
        QVERIFY(PressAndWait());
        QCOMPARE(state->LanIps, (QStringList{"192.168.0.5", "203.0.113.7"}));
        QCOMPARE(ListItems(), (QStringList{"192.168.0.5", "203.0.113.7"}));

        server->Route("/myipsimple.php", LocalHttpServer::Reply(200, "192.168.0.5"));
        QVERIFY(PressAndWait());
        QCOMPARE(state->LanIps, (QStringList{"192.168.0.5", "203.0.113.7"}));
        QCOMPARE(ListItems(), (QStringList{"192.168.0.5", "203.0.113.7"}));
        // The capture thread's lookup form follows the list.
        QVERIFY(state->LanSet.Contains(0xCB007107));
    }

    // A reply over its cap or past the deadline is an error like any other: nothing is added,
    // even when an address leads it, and the button comes back once the deadline has passed.
    void overALimitChangesNothing_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::newRow("an address, then blanks without end") << "endless";
        QTest::newRow("an address over the cap") << "large";
        QTest::newRow("an address dripping, never silent for long") << "drip";
    }

    void overALimitChangesNothing()
    {
        QFETCH(QString, reply);
        buttons->Limits = {1024, 1500, 0};
        if (reply == "endless") server->Endless("/myipsimple.php", LocalHttpServer::Head() + "203.0.113.7");
        if (reply == "large") server->Route("/myipsimple.php", LocalHttpServer::Reply(200, "203.0.113.7" + QByteArray(1014, ' ')));
        if (reply == "drip") server->Drip("/myipsimple.php", LocalHttpServer::Head(), "203.0.113.7", 100);
        QVERIFY(PressAndWait());
        QVERIFY(state->LanIps.isEmpty());
        QCOMPARE(listBox2->count(), 0);
    }

    void anAddressJustAtTheCapIsAdded()
    {
        buttons->Limits = {1024, 1500, 0};
        server->Route("/myipsimple.php", LocalHttpServer::Reply(200, "203.0.113.7" + QByteArray(1013, ' ')));
        QVERIFY(PressAndWait());
        QCOMPARE(state->LanIps, QStringList{"203.0.113.7"});
    }

    void unreachableServiceGivesTheButtonBackAndChangesNothing()
    {
        qputenv("TARNWICK_PUBLIC_IP_HOST", QByteArray("127.0.0.1:") + QByteArray::number(LocalHttpServer::ClosedPort()));
        state->SetLanIps({"192.168.0.5"});
        QVERIFY(PressAndWait());
        QCOMPARE(state->LanIps, QStringList{"192.168.0.5"});
        QCOMPARE(listBox2->count(), 0);
    }

    // The dialog's controls go while the request runs: the answer still reaches the state, and
    // touches none of them.
    void controlsGoneBeforeTheAnswer()
    {
        server->Silent("/myipsimple.php");
        QSignalSpy finished(buttons, &PublicIpButtons::LookupFinished);
        bitBtn5->click();
        QTRY_COMPARE(server->Requests.size(), 1);
        delete listBox2;
        delete bitBtn5;
        server->AnswerHeld(LocalHttpServer::Reply(200, "203.0.113.7"));
        QVERIFY(finished.wait(10000));
        QCOMPARE(state->LanIps, QStringList{"203.0.113.7"});
    }

    // The whole dialog goes while the request runs: the answer touches nothing at all.
    void dialogGoneBeforeTheAnswer()
    {
        server->Silent("/myipsimple.php");
        bitBtn5->click();
        QTRY_COMPARE(server->Requests.size(), 1);
        dialog.reset();
        server->AnswerHeld(LocalHttpServer::Reply(200, "203.0.113.7"));
        QCoreApplication::processEvents();
        QVERIFY(state->LanIps.isEmpty());
    }
};

QTEST_MAIN(TestPublicIp)
#include "tst_publicip.moc"
