// The served figures: a desktop reading /events shows exactly what the service's tick computed,
// "none" times stay none, and the metrics pass Prometheus's own linter.
#include "monitor/service/StatusFormat.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace tarnwick {
namespace {

TickResult Sample(int variant)
{
    TickResult r;
    r.TickDownBytes = 1500 * variant;
    r.TickUpBytes = 40;
    r.TickPackets = 3;
    r.FapBytes = variant == 2 ? 96000000 : 0;
    r.FapMax = variant == 3 ? 0 : 96888422;
    r.ThrottleLimit = 64592281;
    r.FapRecharge = variant == 3 ? 0 : 4096;
    r.CutOff = variant == 2;
    r.Throttled = variant == 2;
    r.TotalDown = 9007199254740000LL; // beyond 32 bits, within a double's exact integers
    r.TotalUp = 5;
    r.PacketsSent = 2147483648LL;
    r.PacketsReceived = 1;
    r.AvgPacketSize = 0.1f; // not exact in binary: must come back as the same float
    r.DownSpeedAvg = 1e-7f;
    r.DownSpeedInstant = -1;
    r.UpSpeedAvg = 3.4e38f;
    r.UpSpeedInstant = 0.3f;
    r.DownRateSmoothed = 7;
    r.NetRecharge = -2147483647 - 1;
    r.LevelFraction = 1.0 / 3.0;
    r.LevelPercent = variant == 2 ? -1 : 33;
    r.RemainingAllowance = 888422.5;
    r.BytesToThrottle = -31407719;
    r.BytesToCutOff = -23333683.5;
    r.FullRecoverySeconds = variant == 3 ? std::nullopt : std::optional<std::int32_t>(0);
    r.TimeToThrottleSeconds = variant == 1 ? std::optional<std::int32_t>(2147483647) : std::nullopt;
    r.TimeToCutOffSeconds = variant == 2 ? std::optional<std::int32_t>(128) : std::nullopt;
    r.OffPeak = variant == 1;
    r.Now = 46372.123456789;
    return r;
}

const ServiceIdentity kId{QStringLiteral("1.11"), QStringLiteral("wlan0 \"home\" \\ 2")};

class Served : public ::testing::TestWithParam<int> {};

TEST_P(Served, ReadsBackAsTheSameFigures)
{
    const TickResult r = Sample(GetParam());
    const QByteArray json = StatusJson(r, kId);
    EXPECT_FALSE(json.contains('\n'));
    const auto back = ParseStatusJson(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(StatusJson(back->Figures, back->Identity), json);
    EXPECT_EQ(back->Identity.Device, kId.Device);
    EXPECT_NEAR(back->Figures.Now, r.Now, 1.0 / 86400000.0 + 1e-9); // to the millisecond
    EXPECT_EQ(back->Figures.AvgPacketSize, r.AvgPacketSize);
    EXPECT_EQ(back->Figures.UpSpeedAvg, r.UpSpeedAvg);
    EXPECT_EQ(back->Figures.TotalDown, r.TotalDown);
    EXPECT_EQ(back->Figures.TimeToThrottleSeconds, r.TimeToThrottleSeconds);
    EXPECT_EQ(back->Figures.FullRecoverySeconds, r.FullRecoverySeconds);
}

INSTANTIATE_TEST_SUITE_P(Service, Served, ::testing::Values(1, 2, 3));

TEST(Served, NoneTimesAreNullAndTheRestrictionIsNamed)
{
    const QJsonObject o = QJsonDocument::fromJson(StatusJson(Sample(2), kId)).object();
    EXPECT_TRUE(o.value("full_recovery_seconds").isDouble());
    EXPECT_TRUE(o.value("time_to_throttle_seconds").isNull());
    EXPECT_EQ(o.value("time_to_cut_off_seconds").toInt(), 128);
    EXPECT_EQ(o.value("restriction").toString(), QStringLiteral("CUT OFF"));
    EXPECT_EQ(o.value("version").toString(), QStringLiteral("1.11"));
    EXPECT_TRUE(o.value("time").toString().endsWith('Z'));
}

TEST(Served, AnythingElseIsNotAStatus)
{
    const QByteArray good = StatusJson(Sample(1), kId);
    QJsonObject o = QJsonDocument::fromJson(good).object();
    const auto without = [&](const char *key) {
        QJsonObject c = o;
        c.remove(QLatin1String(key));
        return QJsonDocument(c).toJson();
    };
    const auto with = [&](const char *key, const QJsonValue &v) {
        QJsonObject c = o;
        c[QLatin1String(key)] = v;
        return QJsonDocument(c).toJson();
    };
    for (const QByteArray &bad : {QByteArray(), QByteArray("[]"), good.left(good.size() - 1), without("bucket_fill_bytes"),
                                  without("time"), with("cut_off", 1), with("limit_bytes", "96888422"),
                                  with("limit_bytes", 4294967296.0), with("limit_bytes", 1.5), with("full_recovery_seconds", "-"),
                                  with("time", "yesterday"), with("downloaded_bytes_total", QJsonValue::Null)}) {
        EXPECT_FALSE(ParseStatusJson(bad).has_value()) << bad.toStdString();
    }
}

TEST(Served, MetricsPassPromtool)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh --test)";
    for (int variant : {1, 2, 3}) {
        QProcess p;
        p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        ASSERT_TRUE(p.waitForStarted());
        p.write(MetricsText(Sample(variant), kId));
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().trimmed().isEmpty());
    }
}

TEST(Served, MetricsCarryTheTickFigures)
{
    const QByteArray m = MetricsText(Sample(2), kId);
    for (const char *line : {"tarnwick_downloaded_bytes_total 9007199254740000\n", "tarnwick_sent_packets_total 2147483648\n",
                             "tarnwick_cut_off 1\n", "tarnwick_time_to_cut_off_seconds 128\n",
                             "tarnwick_cut_off_headroom_bytes -23333683.5\n",
                             "tarnwick_build_info{version=\"1.11\"} 1\n",
                             "tarnwick_capture_info{device=\"wlan0 \\\"home\\\" \\\\ 2\"} 1\n",
                             "# TYPE tarnwick_downloaded_bytes_total counter\n"}) {
        EXPECT_TRUE(m.contains(line)) << line;
    }
    EXPECT_FALSE(m.contains("\ntarnwick_time_to_throttle_seconds ")); // none: no sample
}

} // namespace
} // namespace tarnwick
