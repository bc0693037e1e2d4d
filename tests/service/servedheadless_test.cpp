// The terminal program on the gateway, end to end: a capture written here is replayed on the
// wall clock while the program serves it; clients that misbehave do not stop the ticks, the
// served figures are the program's own final figures, and a second terminal program shows the
// same ticks through --source.
#include "monitor/service/StatusFormat.h"
#include "support/DownloadCapture.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>


#include <chrono>
#include <thread>

namespace tarnwick {
namespace {

// Ethernet II with the IPv4 address fields; a download to 192.168.0.5 every 100 ms for `seconds`.
void WriteCapture(const QString &path, int seconds)
{
    test::WriteDownloadCapture(path, seconds, 10, 1000, 1);
}

QByteArray ReadStderrUntil(QProcess &p, const QRegularExpression &re, QRegularExpressionMatch &m)
{
    QByteArray err;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        p.waitForReadyRead(200);
        err += p.readAllStandardError();
        m = re.match(QString::fromUtf8(err));
        if (m.hasMatch()) break;
    }
    return err;
}

std::vector<QByteArray> Events(const QByteArray &raw)
{
    std::vector<QByteArray> out;
    const qsizetype bodyAt = raw.indexOf("\r\n\r\n");
    if (bodyAt < 0) return out;
    for (const QByteArray &line : raw.mid(bodyAt + 4).split('\n'))
        if (line.startsWith("data: ")) out.push_back(line.mid(6));
    return out;
}

class ServedHeadless : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "servedheadless_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
};

TEST_F(ServedHeadless, ServesTheFinalFiguresWhileClientsMisbehave)
{
    const QString capture = dir.filePath(QStringLiteral("house.pcap"));
    WriteCapture(capture, 5);
    QProcess p;
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", dir.path(), "--replay", capture, "--listen",
                                                           "127.0.0.1:0", "--verbose"});
    ASSERT_TRUE(p.waitForStarted());
    QRegularExpressionMatch m;
    ReadStderrUntil(p, QRegularExpression(QStringLiteral("serving on http://127\\.0\\.0\\.1:(\\d+)/")), m);
    ASSERT_TRUE(m.hasMatch());
    const auto port = static_cast<std::uint16_t>(m.captured(1).toUInt());

    test::RawConnection silent(port);
    test::RawConnection stalled(port, 4096);
    ASSERT_TRUE(stalled.Send("GET /events HTTP/1.0\r\n\r\n"));
    test::RawConnection oversized(port);
    oversized.Send("GET /status HTTP/1.1\r\nX-Filler: " + QByteArray(256 * 1024, 'x'));
    test::RawConnection events(port);
    ASSERT_TRUE(events.Send("GET /events HTTP/1.0\r\nAccept: text/event-stream\r\n\r\n"));

    // /status and /metrics of one tick: the metrics taken between two equal answers of /status.
    // Until the first tick both answer 503 ("No tick yet."), which is no figure to compare.
    QByteArray status, metrics;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status.isEmpty() && std::chrono::steady_clock::now() < giveUp) {
        const test::HttpAnswer before = test::Request(port, "GET", "/status");
        const test::HttpAnswer metricsAnswer = test::Request(port, "GET", "/metrics");
        const test::HttpAnswer after = test::Request(port, "GET", "/status");
        if (before.Status == 200 && metricsAnswer.Status == 200 && before.Body == after.Body) {
            status = before.Body;
            metrics = metricsAnswer.Body;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_FALSE(status.isEmpty());
    const auto served = ParseStatusJson(status.trimmed());
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(metrics.contains("\ntarnwick_downloaded_bytes_total " + QByteArray::number(served->Figures.Totals.TotalDown) + '\n'));
    EXPECT_TRUE(metrics.contains("tarnwick_capture_info{device=\"house.pcap\"} 1\n"));
    EXPECT_EQ(test::Request(port, "POST", "/status").Status, 405);
    EXPECT_EQ(test::Request(port, "GET", "/").Status, 200); // the household page
    // The usage history of the run is served too (the database is this run's settings folder's).
    EXPECT_EQ(test::Request(port, "GET", "/history?by=fortnight").Status, 400);
    EXPECT_EQ(test::Request(port, "GET", "/history?from=2026-12-02&to=2026-12-01").Status, 400);
    const test::HttpAnswer history = test::Request(port, "GET", "/history?by=minute");
    EXPECT_EQ(history.Status, 200) << history.Body.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(history.Body).isObject()) << history.Body.toStdString();

    const QByteArray stream = events.ReadAll(60000); // until the program ends
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject summary = QJsonDocument::fromJson(lines.last()).object();
    const std::vector<QByteArray> got = Events(stream);
    ASSERT_FALSE(got.empty());
    const auto last = ParseStatusJson(got.back());
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Figures.Totals.TotalDown, summary.value("downloaded_bytes_total").toInteger());
    EXPECT_EQ(last->Figures.FapBytes, summary.value("bucket_fill_bytes").toInt());
    EXPECT_EQ(last->Figures.Totals.PacketsReceived, summary.value("packets_received").toInteger());
    EXPECT_EQ(last->Figures.Rates.DownSpeedAvg, static_cast<float>(summary.value("download_speed_average").toDouble()));
    EXPECT_EQ(last->Figures.Totals.TotalDown, 50 * 1000 + 49 * 50 / 2); // every frame of the capture
    // The ticks went on, one line each, while the clients above hung on.
    EXPECT_GE(summary.value("ticks").toInt(), 5);
    QList<QByteArray> ticks;
    for (const QByteArray &line : lines)
        if (line.startsWith("tick ")) ticks << line;
    ASSERT_EQ(ticks.size(), summary.value("ticks").toInt());
    for (int k = 0; k < ticks.size(); ++k) EXPECT_TRUE(ticks[k].startsWith("tick " + QByteArray::number(k) + "  "));
}

// Serving, the program logs its start, stop and problems, not a line per tick.
TEST_F(ServedHeadless, ServingPrintsNoTickLinesWithoutVerbose)
{
    const QString capture = dir.filePath(QStringLiteral("house.pcap"));
    WriteCapture(capture, 2);
    QProcess p;
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
            {"--headless", "--settings", dir.path(), "--replay", capture, "--listen", "127.0.0.1:0", "--ticks", "3"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray out = p.readAllStandardOutput();
    EXPECT_FALSE(out.contains("tick 0 ")) << out.toStdString();
    EXPECT_TRUE(QJsonDocument::fromJson(out.trimmed().split('\n').last()).isObject()); // the summary stays
    EXPECT_TRUE(p.readAllStandardError().contains("serving on http://127.0.0.1:"));
}

TEST_F(ServedHeadless, AnUnknownDeviceIsWaitedForThenOneClearError)
{
    QProcess p;
    // The wait for the device, 30 s, is shortened here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNWICK_DEVICE_GRACE_MS"), QStringLiteral("1500"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", dir.path(), "--device", "no-such-nic0"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_NE(p.exitCode(), 0);
    const QList<QByteArray> err = p.readAllStandardError().trimmed().split('\n');
    ASSERT_GE(err.size(), 2);
    EXPECT_EQ(err.first(), "tarnwick: capture device \"no-such-nic0\" is not there; trying again every 5 s");
    EXPECT_TRUE(err.last().contains("no capture device named \"no-such-nic0\"; the devices are: ")) << err.last().toStdString();
}

TEST_F(ServedHeadless, ANonLoopbackAddressWithoutTokenIsRefused)
{
    QProcess p;
    const QString capture = dir.filePath(QStringLiteral("house.pcap"));
    WriteCapture(capture, 1);
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", dir.path(), "--replay", capture, "--listen", "0.0.0.0:0"});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_NE(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardError().contains("needs an access token"));
}


// The figures part of a tick line (without "tick N").
QByteArray Figures(const QByteArray &line)
{
    return line.mid(line.indexOf("  "));
}

// A gateway replaying a capture with the settings folder `settings`, and a viewer showing three of
// its ticks through --source: each line shown is one the gateway printed. The gateway has ended.
void ShowServedTicks(const QString &settings, QString &url, QList<QByteArray> &shown)
{
    const QString capture = settings + QStringLiteral("/house.pcap");
    WriteCapture(capture, 6);
    QProcess gateway;
    gateway.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                  {"--headless", "--settings", settings, "--replay", capture, "--listen", "127.0.0.1:0", "--verbose"});
    QRegularExpressionMatch m;
    ReadStderrUntil(gateway, QRegularExpression(QStringLiteral("serving on (http://127\\.0\\.0\\.1:\\d+)/")), m);
    ASSERT_TRUE(m.hasMatch());
    url = m.captured(1);

    QTemporaryDir viewerDir;
    QProcess viewer;
    viewer.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", viewerDir.path(), "--source", url, "--ticks", "3"});
    ASSERT_TRUE(viewer.waitForFinished(30000));
    EXPECT_EQ(viewer.exitCode(), 0);
    ASSERT_TRUE(gateway.waitForFinished(30000));
    const QByteArray served = gateway.readAllStandardOutput();
    shown = viewer.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(shown.size(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(shown[k].startsWith("tick " + QByteArray::number(k) + "  "));
        EXPECT_TRUE(served.contains(Figures(shown[k]) + '\n')) << shown[k].toStdString();
    }
    EXPECT_FALSE(QFile::exists(viewerDir.filePath(QStringLiteral("tarnwick.ini")))); // no local model, nothing saved
}

TEST_F(ServedHeadless, ASourceShowsTheServicesTicksAndWaitsWhileItIsAway)
{
    QString url;
    QList<QByteArray> shown;
    ShowServedTicks(dir.path(), url, shown);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(shown.first().contains(" level ")) << shown.first().toStdString();

    QTemporaryDir viewerDir;
    QRegularExpressionMatch m;
    // The gateway has ended: the viewer says so and keeps trying until it is told to stop.
    QProcess waiting;
    waiting.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", viewerDir.path(), "--source", url});
    const QByteArray err = ReadStderrUntil(waiting, QRegularExpression(QStringLiteral("trying again in 2 s")), m);
    EXPECT_TRUE(m.hasMatch()) << err.toStdString();
    EXPECT_TRUE(err.contains("unreachable"));
    waiting.terminate();
    ASSERT_TRUE(waiting.waitForFinished(30000));
    EXPECT_EQ(waiting.exitStatus(), QProcess::NormalExit);
}

TEST_F(ServedHeadless, ASourceShowsAMonthlyAllowanceAsServed)
{
    QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Allowance]\nkind=allowance\nallowance=100\nbillingday=1\n");
    ini.close();
    QString url;
    QList<QByteArray> shown;
    ShowServedTicks(dir.path(), url, shown);
    if (HasFatalFailure()) return;
    for (const QByteArray &line : shown) EXPECT_TRUE(line.contains(" of 100.00 GB, ")) << line.toStdString();
}

} // namespace
} // namespace tarnwick
