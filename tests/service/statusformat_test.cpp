// The served figures: a desktop reading /events shows exactly what the service's tick computed,
// "none" times stay none, a monthly allowance's figures travel with it, and the metrics pass
// Prometheus's own linter.
#include "monitor/core/Formats.h"
#include "monitor/core/Notices.h"
#include "monitor/service/StatusFormat.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <ctime>

namespace tarnwick {
namespace {

// Builds one bucket tick by hand. Variant 1 is an unrestricted tick, variant 2 is over the limit
// and cut off, and variant 3 has neither a limit nor a recharge. Many figures sit at the edge of
// their type, so that a narrowing or rounding step in the writer or the reader shows up in the
// comparisons.
TickResult Sample(int variant)
{
    TickResult r;
    r.Frames.TickDownBytes = 1500 * variant;
    r.Frames.TickUpBytes = 40;
    r.Frames.TickPackets = 3;
    r.FapBytes = variant == 2 ? 97000000 : 0; // above the limit: the one case of a negative level
    r.FapMax = variant == 3 ? 0 : 96888422;
    r.ThrottleLimit = 64592281;
    r.FapRecharge = variant == 3 ? 0 : 4096;
    r.CutOff = variant == 2;
    r.Throttled = variant == 2;
    r.Totals.TotalDown = 9007199254740000LL; // beyond 32 bits, within a double's exact integers
    r.Totals.TotalUp = 5;
    // One more than a signed 32-bit integer holds.
    r.Totals.PacketsSent = 2147483648LL;
    r.Totals.PacketsReceived = 1;
    r.Totals.AvgPacketSize = 0.1f; // not exact in binary: must come back as the same float
    r.Rates.DownSpeedAvg = 1e-7f;
    r.Rates.DownSpeedInstant = 2147483647;
    r.Rates.UpSpeedAvg = 2147483520.0f; // the largest float the model's 32-bit rates reach
    r.Rates.UpSpeedInstant = 0.3f;
    r.Rates.DownRateSmoothed = 7;
    // The smallest 32-bit integer, written as a subtraction because 2147483648 itself does not fit
    // an int.
    r.NetRecharge = -2147483647 - 1;
    r.LevelFraction = 1.0 / 3.0;
    r.LevelPercent = variant == 2 ? -1 : 33;
    r.RemainingAllowance = 888422.5;
    // The model's own figures for the fill and limits above.
    r.BytesToThrottle = static_cast<std::int32_t>(std::int64_t(r.ThrottleLimit) - r.FapBytes);
    // In variant 2 the cut-off holds until the fill is down to three quarters of the limit: 0.75 *
    // 96888422 - 97000000 = -24333683.5. In variant 1 it is the whole limit, 96888422.
    r.BytesToCutOff = (r.CutOff ? 0.75 * r.FapMax : double(r.FapMax)) - r.FapBytes;
    // Each optional time is set in some variants and empty in others. A recovery time of 0 is a
    // figure and differs from none, which variant 3 has.
    r.FullRecoverySeconds = variant == 3 ? std::nullopt : std::optional<std::int32_t>(0);
    // 366 days is the longest time used here that the reader must accept; the range test below
    // refuses one second more for the cut-off time.
    r.TimeToThrottleSeconds = variant == 1 ? std::optional<std::int32_t>(366 * 86400) : std::nullopt;
    r.TimeToCutOffSeconds = variant == 2 ? std::optional<std::int32_t>(128) : std::nullopt;
    r.OffPeak = variant == 1;
    // Finer than a millisecond on purpose: the served time drops the rest, which is why the test
    // below compares it with a tolerance.
    r.Now = 46372.123456789;
    return r;
}

// A local date-time value (the wall-clock time, whatever the zone).
double Local(int y, int mo, int d, int h = 0, int mi = 0, int sec = 0, int ms = 0)
{
    return ToDateTimeValue(QDateTime(QDate(y, mo, d), QTime(h, mi, sec, ms)));
}

// Chooses the shape of AllowanceSample: Normal has all optional figures, Slowed has used more than
// the allowance and has no run-out time, NoProjection has counted for half an hour and has neither
// a projection nor a run-out time.
enum class Month { Normal, Slowed, NoProjection };

// Mid-March of a cycle from 1 March to 1 April: summer time begins in between in central Europe.
TickResult AllowanceSample(Month m)
{
    // The bucket figures of variant 1 stay in the tick beside the allowance, so the tests can see
    // that both are served together.
    TickResult r = Sample(1);
    r.Now = Local(2026, 3, 15, 9);
    AllowanceFigures a;
    a.CycleStart = Local(2026, 3, 1);
    a.CycleEnd = Local(2026, 4, 1);
    a.CountedSince = Local(2026, 3, 2, 10, 30, 15, 250);
    a.TopUps = 10000000000;
    a.Allowance = 160000000000; // beyond 32 bits
    a.Used = 64000000123;
    // 160000000000 - 64000000123 = 95999999877, the figure expected in the JSON and in the
    // metrics.
    a.Left = a.Allowance - a.Used;
    // 15 to 31 March, today included.
    a.DaysLeft = 17;
    // What is left spread over those days: 95999999877 / 17, rounded down.
    a.DailyBudget = 5647058816;
    a.UsedToday = 2100000000;
    a.Projected = 141714286000;
    a.RunOutAt = Local(2026, 3, 29, 14, 45, 30, 250); // already summer time
    a.TimeToRunOutSeconds = 259200;
    // Just under 0.6, which is why the whole percentage below is 59 and not 60.
    a.LevelFraction = double(a.Left) / double(a.Allowance);
    a.LevelPercent = 59;
    if (m == Month::Slowed) {
        // Five bytes too many: Used goes past the allowance while Left stays at 0 and does not
        // become -5.
        a.Used = a.Allowance + 5;
        a.Left = 0;
        a.Slowed = true;
        a.FreeHours = true;
        a.DaysLeft = 1;
        a.DailyBudget = 0;
        // Without a value these two must be served as null and have no sample in the metrics.
        // Projected keeps its value here.
        a.RunOutAt.reset();
        a.TimeToRunOutSeconds.reset();
        a.LevelFraction = 0;
        a.LevelPercent = 0;
    } else if (m == Month::NoProjection) {
        // Half an hour before Now, on the same day.
        a.CountedSince = Local(2026, 3, 15, 8, 30);
        a.Projected.reset();
        a.RunOutAt.reset();
        a.TimeToRunOutSeconds.reset();
    }
    // Having a value here is what makes the tick a monthly allowance; a plain Sample leaves it
    // empty and is served as a bucket.
    r.Allowance = a;
    return r;
}

// The process's local time zone for one test (POSIX rules, so no zone database is needed).
class LocalZone {
public:
    // The old zone is read in the initialisers, before Set overwrites it. had_ is kept apart
    // because qgetenv returns an empty array both for an unset variable and for an empty one.
    explicit LocalZone(const char *rule) : had_(qEnvironmentVariableIsSet("TZ")), old_(qgetenv("TZ")) { Set(rule); }
    // Runs on a failed ASSERT as well, since that returns from the test, so the zone does not leak
    // into the tests that follow. A variable that was not set is removed again rather than left
    // empty.
    ~LocalZone() { had_ ? Set(old_.constData()) : Unset(); }
    static void Set(const char *rule)
    {
        // Changing the variable alone is not enough: tzset makes the C library take over the new
        // rule.
        qputenv("TZ", rule);
        tzset();
    }

private:
    static void Unset()
    {
        qunsetenv("TZ");
        tzset();
    }
    bool had_;
    QByteArray old_;
};

// In POSIX rules the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October; in 2026 it begins on 29 March, the day
// of the sample's run-out time.
constexpr const char *kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// The quotes and the backslash need escaping both in a JSON string and in a metrics label, so each
// writer is tested on them.
const ServiceIdentity kId{QStringLiteral("1.11"), QStringLiteral("wlan0 \"home\" \\ 2")};

// Carries only the variant number for Sample. The plain TEST cases below share the suite name but
// do not use this fixture.
class Served : public ::testing::TestWithParam<int> {};

TEST_P(Served, ReadsBackAsTheSameFigures)
{
    const TickResult r = Sample(GetParam());
    const QByteArray json = StatusJson(r, kId);
    // An event stream sends the status on a single "data: " line, which a line break would cut in
    // two.
    EXPECT_FALSE(json.contains('\n'));
    const auto back = ParseStatusJson(json);
    ASSERT_TRUE(back.has_value());
    // Writing the parsed figures again must give the same bytes, which covers the fields not
    // compared one by one. The comparisons with r below are still needed: a value the writer had
    // already changed would pass this check.
    EXPECT_EQ(StatusJson(back->Figures, back->Identity), json);
    EXPECT_EQ(back->Identity.Device, kId.Device);
    // One millisecond as a fraction of a day, and a little more for the rounding of a double.
    EXPECT_NEAR(back->Figures.Now, r.Now, 1.0 / 86400000.0 + 1e-9); // to the millisecond
    // Exact equality is meant: the decimal text must carry enough digits to give back the same
    // float.
    EXPECT_EQ(back->Figures.Totals.AvgPacketSize, r.Totals.AvgPacketSize);
    EXPECT_EQ(back->Figures.Rates.UpSpeedAvg, r.Rates.UpSpeedAvg);
    EXPECT_EQ(back->Figures.Totals.TotalDown, r.Totals.TotalDown);
    EXPECT_EQ(back->Figures.TimeToThrottleSeconds, r.TimeToThrottleSeconds);
    EXPECT_EQ(back->Figures.FullRecoverySeconds, r.FullRecoverySeconds);
}

// The values are the variants of Sample; a new variant is read back only once it is added here.
INSTANTIATE_TEST_SUITE_P(Service, Served, ::testing::Values(1, 2, 3));

TEST(Served, NoneTimesAreNullAndTheRestrictionIsNamed)
{
    const QJsonObject o = QJsonDocument::fromJson(StatusJson(Sample(2), kId)).object();
    // Variant 2 has a recovery time of 0, which must stay a number; only a missing time is null.
    EXPECT_TRUE(o.value("full_recovery_seconds").isDouble());
    EXPECT_TRUE(o.value("time_to_throttle_seconds").isNull());
    EXPECT_EQ(o.value("time_to_cut_off_seconds").toInt(), 128);
    EXPECT_EQ(o.value("restriction").toString(), QStringLiteral("CUT OFF"));
    // Both limits are passed: no bytes to either, rather than negative figures.
    EXPECT_TRUE(o.value("bytes_to_throttle").isNull());
    EXPECT_TRUE(o.value("bytes_to_cut_off").isNull());
    const auto back = ParseStatusJson(StatusJson(Sample(2), kId));
    ASSERT_TRUE(back.has_value());
    // The JSON holds null for both, so the reader has to get the negative figures back from the
    // other fields: 64592281 - 97000000 = -32407719 for the throttle limit, and -24333683.5 for
    // the cut-off.
    EXPECT_EQ(back->Figures.BytesToThrottle, Sample(2).BytesToThrottle);
    EXPECT_EQ(back->Figures.BytesToCutOff, Sample(2).BytesToCutOff);
    const QJsonObject normal = QJsonDocument::fromJson(StatusJson(Sample(1), kId)).object();
    EXPECT_EQ(normal.value("bytes_to_throttle").toInteger(), Sample(1).BytesToThrottle);
    EXPECT_EQ(o.value("version").toString(), QStringLiteral("1.11"));
    // The tick's own time is served in UTC, unlike the allowance's times, which carry the local
    // offset.
    EXPECT_TRUE(o.value("time").toString().endsWith('Z'));
}

TEST(Served, AnythingElseIsNotAStatus)
{
    const QByteArray good = StatusJson(Sample(1), kId);
    QJsonObject o = QJsonDocument::fromJson(good).object();
    // Both helpers change a copy, so each bad status differs from the good one in a single field.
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
    // Cut-off JSON, missing fields and wrong types are refused, not converted: 1 is no boolean and
    // "96888422" is no number. 4294967296 is 2 to the power of 32, too large for the limit's 32
    // bits, and 1.5 is not a whole number of bytes.
    for (const QByteArray &bad : {QByteArray(), QByteArray("[]"), good.left(good.size() - 1), without("bucket_fill_bytes"),
                                  without("time"), with("cut_off", 1), with("limit_bytes", "96888422"),
                                  with("limit_bytes", 4294967296.0), with("limit_bytes", 1.5), with("full_recovery_seconds", "-"),
                                  with("time", "yesterday"), with("downloaded_bytes_total", QJsonValue::Null)}) {
        EXPECT_FALSE(ParseStatusJson(bad).has_value()) << bad.toStdString();
    }
}

// Figures no model of this program gives are refused, and the reason names the figure.
TEST(Served, FiguresOutOfTheirRangeAreRefusedWithTheReason)
{
    QJsonObject o = QJsonDocument::fromJson(StatusJson(Sample(1), kId)).object();
    // Values of the right type but out of range. A level of -1 percent is legal, as variant 2
    // reads back with it, while -5 is not. 1e96 is a valid double but too large for a float, and
    // 366 * 86400 + 1 is one second past the longest time.
    const struct {
        const char *Key;
        double Value;
    } cases[] = {{"level_percent", 1000000000}, {"level_percent", -5}, {"level_fraction", 1.5},
                 {"bucket_fill_bytes", -1},     {"downloaded_bytes_total", -1}, {"packets_received", -3},
                 {"average_packet_size", 1e96}, {"download_speed_average", 1e96}, {"upload_speed_instant", -0.5},
                 {"time_to_cut_off_seconds", 366 * 86400 + 1}, {"full_recovery_seconds", -1},
                 {"tick_downloaded_bytes", -7}};
    for (const auto &c : cases) {
        QJsonObject bad = o;
        bad[QLatin1String(c.Key)] = c.Value;
        QString why;
        EXPECT_FALSE(ParseStatusJson(QJsonDocument(bad).toJson(), &why).has_value()) << c.Key << ' ' << c.Value;
        EXPECT_TRUE(why.contains(QLatin1String(c.Key))) << why.toStdString();
    }
    // The unchanged object must still be accepted; otherwise the refusals above could have another
    // cause than the changed figure.
    QString why;
    EXPECT_TRUE(ParseStatusJson(QJsonDocument(o).toJson(), &why).has_value()) << why.toStdString();
}

TEST(Served, MetricsPassPromtool)
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh --test)";
    // Families and samples differ between these six ticks, as figures without a value are left
    // out, so each exposition is checked by itself.
    std::vector<TickResult> ticks = {Sample(1), Sample(2), Sample(3)};
    for (Month m : {Month::Normal, Month::Slowed, Month::NoProjection}) ticks.push_back(AllowanceSample(m));
    for (const TickResult &tick : ticks) {
        QProcess p;
        p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
        ASSERT_TRUE(p.waitForStarted());
        p.write(MetricsText(tick, kId));
        // promtool reads its input to the end, so without this it would wait for more and the 30
        // seconds would run out.
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(30000));
        // The streamed operands are evaluated only when the check fails. On success the output is
        // therefore still unread for the next line, which wants promtool to have no remarks at
        // all.
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().trimmed().isEmpty());
    }
}

TEST(Served, MetricsCarryTheTickFigures)
{
    const QByteArray m = MetricsText(Sample(2), kId);
    // The line break at the end fixes the whole value: without it, 128 would also be found in
    // 1280. The device label shows the escapes, with a backslash before each quote and before the
    // backslash itself.
    for (const char *line : {"tarnwick_downloaded_bytes_total 9007199254740000\n", "tarnwick_sent_packets_total 2147483648\n",
                             "tarnwick_download_speed_instant_bytes_per_second 2147483647\n",
                             "tarnwick_download_rate_estimate_bytes_per_second 7\n",
                             "tarnwick_cut_off 1\n", "tarnwick_time_to_cut_off_seconds 128\n",
                             "tarnwick_build_info{version=\"1.11\"} 1\n",
                             "tarnwick_capture_info{device=\"wlan0 \\\"home\\\" \\\\ 2\"} 1\n",
                             "# TYPE tarnwick_downloaded_bytes_total counter\n"}) {
        EXPECT_TRUE(m.contains(line)) << line;
    }
    // The leading line break and the trailing space match a sample line only; the HELP and TYPE
    // lines of the family may remain.
    EXPECT_FALSE(m.contains("\ntarnwick_time_to_throttle_seconds ")); // none: no sample
    // Limits already passed: no headroom samples.
    EXPECT_FALSE(m.contains("\ntarnwick_cut_off_headroom_bytes "));
    EXPECT_FALSE(m.contains("\ntarnwick_throttle_headroom_bytes "));
    EXPECT_TRUE(MetricsText(Sample(1), kId).contains("\ntarnwick_throttle_headroom_bytes "));
    for (const char *gone : {"smoothing=", "tarnwick_tick_", "tarnwick_average_packet_size_bytes"}) EXPECT_FALSE(m.contains(gone)) << gone;
}

// Frames the capture lost and why it does not count: served in both forms, read back, and an
// older service that says nothing of them is read as nothing lost.
TEST(Served, CaptureLossAndProblemAreServedAndReadBack)
{
    TickResult tick = Sample(1);
    tick.CaptureDroppedFrames = 4321;
    tick.CaptureProblem = QStringLiteral("tarnwick-capture: capture on eth1 ended: The interface disappeared");
    EXPECT_TRUE(MetricsText(tick, kId).contains("# TYPE tarnwick_capture_dropped_frames_total counter\ntarnwick_capture_dropped_frames_total 4321\n"));
    const QByteArray json = StatusJson(tick, kId);
    const auto back = ParseStatusJson(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Figures.CaptureDroppedFrames, 4321);
    EXPECT_EQ(back->Figures.CaptureProblem, tick.CaptureProblem);
    // Without a capture on the LAN side there is no object for it in the JSON and no family in the
    // metrics, rather than one with zeros.
    EXPECT_FALSE(back->Figures.LanCapture.has_value());
    EXPECT_FALSE(MetricsText(tick, kId).contains("tarnwick_lan_capture"));

    // The LAN side's capture, where one tells the devices apart.
    tick.LanCapture = TickResult::LanCaptureFigures{QStringLiteral("br-lan"), 17, QStringLiteral("capture device \"br-lan\" is not there")};
    EXPECT_TRUE(MetricsText(tick, kId).contains("# TYPE tarnwick_lan_capture_dropped_frames_total counter\n"
                                                "tarnwick_lan_capture_dropped_frames_total{device=\"br-lan\"} 17\n"));
    const auto withLan = ParseStatusJson(StatusJson(tick, kId));
    ASSERT_TRUE(withLan.has_value() && withLan->Figures.LanCapture.has_value());
    EXPECT_EQ(withLan->Figures.LanCapture->Device, QStringLiteral("br-lan"));
    EXPECT_EQ(withLan->Figures.LanCapture->DroppedFrames, 17);
    EXPECT_EQ(withLan->Figures.LanCapture->Problem, tick.LanCapture->Problem);
    // Emptied again so that the checks below see a status without the LAN object.
    tick.LanCapture.reset();

    tick.CaptureProblem.clear();
    QJsonObject o = QJsonDocument::fromJson(StatusJson(tick, kId)).object();
    // No problem is served as null with the key present, while the LAN object is left out
    // altogether.
    EXPECT_TRUE(o.value("capture_problem").isNull());
    EXPECT_FALSE(o.contains("lan_capture"));
    // Removing the two keys imitates the status of a service that does not know them; they are
    // optional to the reader, unlike the fields in the refused cases above.
    o.remove("capture_dropped_frames");
    o.remove("capture_problem");
    const auto older = ParseStatusJson(QJsonDocument(o).toJson());
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older->Figures.CaptureDroppedFrames, 0);
    EXPECT_TRUE(older->Figures.CaptureProblem.isEmpty());
}

// "allowance.used_bytes": a field of the object, or of the object inside it; undefined when absent.
QJsonValue At(const QJsonObject &o, const QString &path)
{
    // For "allowance.used_bytes" the dot is at 9, which gives the object "allowance" and the key
    // "used_bytes". Only the first dot counts, so one level of nesting is reached. A missing
    // object reads as an empty one, and its fields as undefined.
    const qsizetype dot = path.indexOf('.');
    if (dot < 0) return o.value(path);
    return o.value(path.left(dot)).toObject().value(path.mid(dot + 1));
}

// A value as JSON text, for readable failures.
std::string Text(const QJsonValue &v)
{
    // Must come first: inside a JSON array an undefined value turns into null, and an absent field
    // would then look like a null one.
    if (v.isUndefined()) return "(absent)";
    // A JSON document holds an array or an object, not a bare value, so the value is wrapped and
    // the brackets are cut off again: [59] becomes 59.
    const QByteArray array = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2).toStdString();
}

TEST(ServedAllowance, JsonAndMetricsCarryTheKindAndTheMonthlyFigures)
{
    // The offsets and timestamps expected below hold in this zone only, so it has to stay set
    // until the last case is written.
    const LocalZone zone(kCentralEurope);
    // absent means that the key must not be there at all; null means that it is there without a
    // value.
    const QJsonValue absent(QJsonValue::Undefined), null(QJsonValue::Null);
    struct Case {
        const char *Name;
        TickResult Tick;
        std::vector<std::pair<QString, QJsonValue>> Json;
        std::vector<QByteArray> Lines;   // in the metrics
        std::vector<QByteArray> Missing; // not in the metrics
    };
    // Lines and Missing are searched as plain text. "tarnwick_allowance" without a line break in
    // front bars the headers too, while the later cases bar just the samples. The timestamps
    // follow from the offsets: the cycle starts at 23:00 UTC on 28 February and ends at 22:00 UTC
    // on 31 March, so 1774994400 - 1772319600 = 2674800 seconds, 31 days less the hour lost to
    // summer time.
    const Case cases[] = {
        {"bucket",
         Sample(2),
         {{"plan", "bucket"}, {"allowance", absent}, {"restriction", "CUT OFF"}},
         {"tarnwick_plan_info{kind=\"bucket\"} 1\n", "tarnwick_cut_off 1\n"},
         {"tarnwick_allowance"}},
        {"allowance",
         AllowanceSample(Month::Normal),
         {{"plan", "allowance"},
          {"allowance.allowance_bytes", 160000000000LL},
          {"allowance.topups_bytes", 10000000000LL},
          {"allowance.used_bytes", 64000000123LL},
          {"allowance.left_bytes", 95999999877LL},
          {"allowance.slowed", false},
          {"allowance.free_hours", false},
          {"allowance.days_left", 17},
          {"allowance.daily_budget_bytes", 5647058816LL},
          {"allowance.used_today_bytes", 2100000000LL},
          {"allowance.projected_bytes", 141714286000LL},
          {"allowance.run_out_at", "2026-03-29T14:45:30.250+02:00"},
          {"allowance.time_to_run_out_seconds", 259200},
          {"allowance.level_percent", 59},
          {"allowance.cycle_start", "2026-03-01T00:00:00.000+01:00"},
          {"allowance.cycle_end", "2026-04-01T00:00:00.000+02:00"},
          {"allowance.counted_since", "2026-03-02T10:30:15.250+01:00"}},
         {"tarnwick_plan_info{kind=\"allowance\"} 1\n", "# TYPE tarnwick_allowance_bytes gauge\n",
          "tarnwick_allowance_bytes 160000000000\n", "tarnwick_allowance_topups_bytes 10000000000\n",
          "tarnwick_allowance_used_bytes 64000000123\n", "tarnwick_allowance_left_bytes 95999999877\n",
          "tarnwick_allowance_daily_budget_bytes 5647058816\n", "tarnwick_allowance_used_today_bytes 2100000000\n",
          "tarnwick_allowance_projected_bytes 141714286000\n", "tarnwick_allowance_day_count_left 17\n",
          "tarnwick_allowance_slowed 0\n", "tarnwick_allowance_free_window 0\n", "tarnwick_allowance_run_out_seconds 259200\n",
          "tarnwick_allowance_run_out_timestamp_seconds 1774788330.25\n",
          "tarnwick_allowance_cycle_start_timestamp_seconds 1772319600\n",
          "tarnwick_allowance_cycle_end_timestamp_seconds 1774994400\n",
          "tarnwick_downloaded_bytes_total 9007199254740000\n"},
         {}},
        {"slowed in the free hours",
         AllowanceSample(Month::Slowed),
         {{"plan", "allowance"},
          {"allowance.slowed", true},
          {"allowance.free_hours", true},
          {"allowance.left_bytes", 0},
          {"allowance.used_bytes", 160000000005LL},
          {"allowance.run_out_at", null},
          {"allowance.time_to_run_out_seconds", null},
          {"restriction", "none"}}, // the bucket's own word, unchanged
         {"tarnwick_allowance_slowed 1\n", "tarnwick_allowance_free_window 1\n", "tarnwick_allowance_left_bytes 0\n"},
         {"\ntarnwick_allowance_run_out_seconds ", "\ntarnwick_allowance_run_out_timestamp_seconds "}},
        {"no projection yet",
         AllowanceSample(Month::NoProjection),
         {{"allowance.projected_bytes", null}, {"allowance.run_out_at", null}, {"allowance.counted_since", "2026-03-15T08:30:00.000+01:00"}},
         {"# TYPE tarnwick_allowance_projected_bytes gauge\n"},
         {"\ntarnwick_allowance_projected_bytes ", "\ntarnwick_allowance_run_out_seconds ",
          "\ntarnwick_allowance_run_out_timestamp_seconds "}},
    };
    for (const Case &c : cases) {
        // Names the case in each failure message, since all cases share the same checks.
        SCOPED_TRACE(c.Name);
        const QByteArray json = StatusJson(c.Tick, kId);
        EXPECT_FALSE(json.contains('\n'));
        const QJsonObject o = QJsonDocument::fromJson(json).object();
        // Compared as text, so that absent and null stay different and a failure shows both
        // values.
        for (const auto &[path, want] : c.Json) EXPECT_EQ(Text(At(o, path)), Text(want)) << path.toStdString();
        const QByteArray m = MetricsText(c.Tick, kId);
        for (const QByteArray &line : c.Lines) EXPECT_TRUE(m.contains(line)) << line.toStdString();
        for (const QByteArray &text : c.Missing) EXPECT_FALSE(m.contains(text)) << text.toStdString();
    }
}

TEST(ServedAllowance, ReadsBackAsTheSameFigures)
{
    // Set before the samples are written and kept until they are read back, so both directions use
    // the same offsets.
    const LocalZone zone(kCentralEurope);
    for (Month month : {Month::Normal, Month::Slowed, Month::NoProjection}) {
        const TickResult r = AllowanceSample(month);
        const QByteArray json = StatusJson(r, kId);
        const auto back = ParseStatusJson(json);
        ASSERT_TRUE(back.has_value()) << json.toStdString();
        EXPECT_EQ(StatusJson(back->Figures, back->Identity), json);
        ASSERT_TRUE(back->Figures.Allowance.has_value());
        // Both are references, into back and r, which live until the end of this round of the
        // loop. The ASSERT above has to come first, as an empty optional must not be dereferenced.
        const AllowanceFigures &a = *back->Figures.Allowance, &want = *r.Allowance;
        EXPECT_EQ(a.Allowance, want.Allowance);
        EXPECT_EQ(a.Used, want.Used);
        EXPECT_EQ(a.Slowed, want.Slowed);
        EXPECT_EQ(a.FreeHours, want.FreeHours);
        EXPECT_EQ(a.Projected, want.Projected);
        EXPECT_EQ(a.TimeToRunOutSeconds, want.TimeToRunOutSeconds);
        EXPECT_EQ(a.LevelFraction, want.LevelFraction);
        // Exact equality is possible here only because a midnight has no fraction of a day; the
        // other times are compared within 1e-9 of a day, less than a tenth of a millisecond.
        EXPECT_EQ(a.CycleStart, want.CycleStart); // midnights are whole days
        EXPECT_NEAR(a.CountedSince, want.CountedSince, 1e-9);
        EXPECT_EQ(a.RunOutAt.has_value(), want.RunOutAt.has_value());
        if (a.RunOutAt) {
            EXPECT_NEAR(*a.RunOutAt, *want.RunOutAt, 1e-9);
        }
    }
}

TEST(ServedAllowance, ADesktopInAnotherZoneReadsTheSameInstants)
{
    // Declared outside the block so that the text outlives the gateway's zone, which ends with the
    // block before the desktop's zone is set.
    QByteArray json;
    {
        const LocalZone gateway(kCentralEurope);
        json = StatusJson(AllowanceSample(Month::Normal), kId);
    }
    const LocalZone desktop("UTC0");
    const auto back = ParseStatusJson(json);
    ASSERT_TRUE(back.has_value() && back->Figures.Allowance.has_value());
    // Midnight at +01:00 is 23:00 UTC on the day before. The end of the cycle lies in summer time,
    // at +02:00, and so becomes 22:00.
    EXPECT_EQ(back->Figures.Allowance->CycleStart, Local(2026, 2, 28, 23));
    EXPECT_EQ(back->Figures.Allowance->CycleEnd, Local(2026, 3, 31, 22));
    EXPECT_NEAR(back->Figures.Now, Local(2026, 3, 15, 8), 1e-9);
}

TEST(ServedAllowance, AnOlderServiceIsABucketAndAnythingElseIsNotAStatus)
{
    const QJsonObject bucket = QJsonDocument::fromJson(StatusJson(Sample(1), kId)).object();
    QJsonObject older = bucket;
    // Without "plan" the status is read as a bucket's, but only when there are no allowance
    // figures either: the same removal from the allowance status is among the refused ones below.
    older.remove("plan");
    const auto old = ParseStatusJson(QJsonDocument(older).toJson());
    ASSERT_TRUE(old.has_value());
    EXPECT_FALSE(old->Figures.Allowance.has_value());

    const QJsonObject good = QJsonDocument::fromJson(StatusJson(AllowanceSample(Month::Normal), kId)).object();
    ASSERT_TRUE(ParseStatusJson(QJsonDocument(good).toJson()).has_value());
    // Sets a field, or removes it when the value is undefined. The casts to void give both
    // branches of the conditional the same type, as remove returns nothing.
    const auto with = [&](const QString &path, const QJsonValue &v) {
        QJsonObject c = good;
        if (!path.startsWith("allowance.")) {
            v.isUndefined() ? c.remove(path) : void(c[path] = v);
        } else {
            QJsonObject a = c.value("allowance").toObject();
            // 10 is the length of "allowance.", so "allowance.used_bytes" leaves "used_bytes".
            const QString key = path.mid(10);
            v.isUndefined() ? a.remove(key) : void(a[key] = v);
            // toObject returned a copy, so the changed object has to be put back.
            c["allowance"] = a;
        }
        return QJsonDocument(c).toJson();
    };
    const QJsonValue absent(QJsonValue::Undefined);
    // A bucket that carries allowance figures contradicts itself and is refused, just like an
    // allowance without them.
    QJsonObject bucketWithFigures = bucket;
    bucketWithFigures["allowance"] = good.value("allowance");
    // Null is refused for the start of the cycle, which always has a value, though a projection or
    // a run-out time may be null. Those two are refused here for their type: a string for the
    // projected bytes and a number for the time.
    for (const QByteArray &bad :
         {with("plan", "monthly"), with("plan", 1), with("plan", absent), with("allowance", absent), with("allowance", QJsonValue::Null),
          QJsonDocument(bucketWithFigures).toJson(), with("allowance.used_bytes", absent), with("allowance.used_bytes", 1.5),
          with("allowance.used_bytes", "64000000123"), with("allowance.slowed", 1), with("allowance.days_left", 4294967296.0),
          with("allowance.cycle_start", "yesterday"), with("allowance.cycle_start", QJsonValue::Null),
          with("allowance.projected_bytes", "1"), with("allowance.run_out_at", 46111)}) {
        EXPECT_FALSE(ParseStatusJson(bad).has_value()) << bad.toStdString();
    }
}

// What the program goes on with but tells about: the history not being written and the settings
// values it could not use, null and empty while all is well.
TEST(StatusJson, SaysWhenHistoryIsNotWrittenAndWhichSettingsWereNotUsed)
{
    // The notices belong to the whole process and StatusJson picks them up without being handed
    // them, so what an earlier test left behind would show up here.
    Notices::Instance().Clear();
    TickResult r;
    r.Now = 46372.5;
    QJsonObject o = QJsonDocument::fromJson(StatusJson(r, {})).object();
    EXPECT_TRUE(o.value("history_problem").isNull());
    EXPECT_EQ(o.value("settings_problems").toArray().size(), 0);

    Notices::Instance().SetHistoryProblem("/data/tarnwick-history.db cannot be written: the disk is full");
    Notices::Instance().SettingsProblem("/data/tarnwick.ini", "Allowance", "billingday", "abc", "not a day", "1");
    o = QJsonDocument::fromJson(StatusJson(r, {})).object();
    EXPECT_EQ(o.value("history_problem").toString(), "/data/tarnwick-history.db cannot be written: the disk is full");
    ASSERT_EQ(o.value("settings_problems").toArray().size(), 1);
    // Only the file, section, key and rejected value are fixed; the wording after them is left
    // open.
    EXPECT_TRUE(o.value("settings_problems")[0].toString().startsWith("/data/tarnwick.ini [Allowance] billingday=\"abc\""));
    // A status with notices must still be accepted by the reader.
    EXPECT_TRUE(ParseStatusJson(StatusJson(r, {})).has_value());
    // Leaves no notices behind for the tests that run after this one.
    Notices::Instance().Clear();
}

} // namespace
} // namespace tarnwick
