// A real Prometheus scrapes the service every second with the access token, and its query API
// gives back the service's figure.
#include "monitor/service/HttpService.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTcpServer>

#include <chrono>

namespace tarnwick {
namespace {

// Listening on port 0 lets the system pick a free port. The probe closes on return, which releases
// the number for the server started next; 0 means that listening failed.
quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

TEST(Prometheus, ScrapesTheDownloadedBytes)
{
    const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
    if (prometheus.isEmpty()) GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh --test)";

    HttpService service({QStringLiteral("1.11"), QStringLiteral("lo")});
    service.SetToken(QStringLiteral("scrape-token"));
    QString error;
    ASSERT_TRUE(service.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
    // 987654321012 is beyond 32 bits, so a counter cut short on the way would not match at the
    // end.
    TickResult r;
    r.Totals.TotalDown = 987654321012LL;
    r.FapMax = 96888422;
    service.Publish(r);

    QTemporaryDir dir;
    // Prometheus takes its port on the command line, so the number must be known before it starts.
    const quint16 webPort = FreeLoopbackPort();
    ASSERT_NE(webPort, 0);
    QFile config(dir.filePath(QStringLiteral("prometheus.yml")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The credentials must equal the token given to SetToken, and %1 takes the port the service
    // was really given, as it was started on port 0.
    config.write(QStringLiteral("global:\n"
                                "  scrape_interval: 1s\n"
                                "  evaluation_interval: 1s\n"
                                "scrape_configs:\n"
                                "  - job_name: tarnwick\n"
                                "    authorization:\n"
                                "      credentials: scrape-token\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:%1']\n")
                     .arg(service.Port())
                     .toUtf8());
    // Closing flushes the buffered text to disk before Prometheus reads it.
    config.close();

    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(prometheus, {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + dir.filePath(QStringLiteral("data")),
                         QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(webPort), "--log.level=warn"});
    ASSERT_TRUE(p.waitForStarted());

    QString value;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Ends at the first sample, after 90 seconds, or as soon as Prometheus exits. A body that is
    // not yet a query answer parses to an empty array and leads to another try.
    while (value.isEmpty() && std::chrono::steady_clock::now() < deadline && p.state() == QProcess::Running) {
        const test::HttpAnswer a = test::Request(webPort, "GET", "/api/v1/query?query=tarnwick_downloaded_bytes_total");
        const QJsonArray result = QJsonDocument::fromJson(a.Body).object().value("data").toObject().value("result").toArray();
        // A sample is a pair of timestamp and value, the value being a string, so the comparison
        // below is of text.
        if (!result.isEmpty()) value = result.first().toObject().value("value").toArray().at(1).toString();
        else QThread::msleep(250); // Prometheus scrapes on its own schedule
    }
    // Prometheus must be gone before the temporary folder with its data is removed; it gets 20
    // seconds to stop by itself.
    p.terminate();
    if (!p.waitForFinished(20000)) p.kill();
    EXPECT_EQ(value, QStringLiteral("987654321012"));
}

} // namespace
} // namespace tarnwick
