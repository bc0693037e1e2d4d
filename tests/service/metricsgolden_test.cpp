// /metrics as Prometheus scrapes it, checked end to end against a golden exposition file, so a
// renamed or retyped metric is a conscious change (rewrite the file with TARNWICK_UPDATE_GOLDEN=1
// and review the difference). What varies from run to run (the process's figures, the request
// counts) is compared by name and type only. The device families are there only once the
// devices have been published.
#include "monitor/service/HttpService.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <ctime>

namespace tarnwick {
namespace {

const char *const kGolden = TARNWICK_SOURCE_DIR "/tests/service/fixtures/metrics.golden";

TickResult Figures()
{
    TickResult r;
    r.Frames.TickDownBytes = 5000;
    r.FapBytes = 64592300;
    r.FapMax = 96888422;
    r.ThrottleLimit = 64592281;
    r.FapRecharge = 4096;
    r.Totals.TotalDown = 987654321012LL;
    r.Totals.TotalUp = 123456;
    r.Totals.PacketsSent = 77;
    r.Totals.PacketsReceived = 4000000000LL;
    r.Totals.AvgPacketSize = 812.25f;
    r.Rates.DownSpeedAvg = 1234.5f;
    r.Rates.DownSpeedInstant = 4321;
    r.Rates.UpSpeedAvg = 10.125f;
    r.Rates.UpSpeedInstant = 99.5f;
    r.Rates.DownRateSmoothed = 5000;
    r.NetRecharge = -904;
    r.Throttled = true;
    r.LevelFraction = 0.25;
    r.LevelPercent = 25;
    r.RemainingAllowance = 32296122;
    r.BytesToThrottle = -19;
    r.BytesToCutOff = 32296122;
    r.FullRecoverySeconds = 15769;
    r.TimeToCutOffSeconds = 35725;
    r.Now = 46372.5;
    return r;
}

// Two devices and the unattributed rest, one name needing the label escapes.
LiveDevices Devices()
{
    LiveDevices h;
    h.UnixTime = 1767532800;
    h.Interval = 5;
    LiveDevice laptop;
    laptop.Key = laptop.Mac = QStringLiteral("02:11:22:33:44:01");
    laptop.Name = QStringLiteral("Ann's \"laptop\"");
    laptop.RunDown = 734003200;
    laptop.RunUp = 52428800;
    LiveDevice printer;
    printer.Key = QStringLiteral("192.168.0.20");
    printer.Name = QStringLiteral("192.168.0.20");
    printer.RunDown = 4096;
    printer.RunUp = 1024;
    LiveDevice rest;
    rest.Key = rest.Name = QStringLiteral("unattributed");
    rest.RunDown = 1048576;
    rest.RunUp = 65536;
    h.Devices = {printer, laptop, rest};
    return h;
}

// The exposition with the values of the families that vary replaced by "<varies>".
QByteArray Masked(const QByteArray &body)
{
    static const QRegularExpression varying(QStringLiteral(R"(^((?:process_|tarnwick_http_)[a-z_]+(?:\{[^}]*\})?) .*$)"),
                                            QRegularExpression::MultilineOption);
    QString text = QString::fromUtf8(body);
    text.replace(varying, QStringLiteral("\\1 <varies>"));
    // Which status codes have been answered so far depends on the service's own check: the
    // samples are left out, the family stays.
    text.remove(QRegularExpression(QStringLiteral(R"(^tarnwick_http_requests_total\{code="\d+"\} <varies>\n)"),
                                   QRegularExpression::MultilineOption));
    return text.toUtf8();
}

TEST(MetricsGolden, TheExpositionIsTheGoldenOne)
{
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "UTC0");
    tzset();
    HttpService s({QStringLiteral("1.11"), QStringLiteral("eth1")});
    QString error;
    ASSERT_TRUE(s.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
    s.Publish(Figures());
    EXPECT_FALSE(test::Request(s.Port(), "GET", "/metrics").Body.contains("tarnwick_device_"));
    s.PublishDevices(Devices());
    const test::HttpAnswer a = test::Request(s.Port(), "GET", "/metrics");
    qputenv("TZ", zone);
    tzset();
    ASSERT_EQ(a.Status, 200);
    const QByteArray got = Masked(a.Body);
    if (qEnvironmentVariableIsSet("TARNWICK_UPDATE_GOLDEN")) {
        QFile out(QString::fromUtf8(kGolden));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(got);
    }
    QFile golden(QString::fromUtf8(kGolden));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly)) << kGolden;
    EXPECT_EQ(got.toStdString(), golden.readAll().toStdString());

    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh --test)";
    QProcess p;
    p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(p.waitForStarted());
    p.write(a.Body);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
    EXPECT_TRUE(p.readAllStandardOutput().trimmed().isEmpty());
}

} // namespace
} // namespace tarnwick
