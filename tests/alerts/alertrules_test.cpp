// The alert rules on tick sequences that the model makes from replayed captures: each scenario
// lists the alerts it must raise, in order, and no others.
#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/AlertRules.h"
#include "monitor/capture/Replay.h"
#include "monitor/core/Formats.h"
#include "platform/IniFile.h"
#include "support/CaptureFixtures.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>
#include <functional>

using namespace tarnwick;
using namespace tarnwick::test;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList &list, std::ostream *os) { *os << '[' << list.join(", ").toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

// Seconds of traffic: `down` bytes a second towards this computer (0: only a small upload frame,
// so the capture's clock goes on while nothing is downloaded).
struct Segment {
    int seconds;
    int down;
};

struct Scenario {
    std::int32_t fapBytes = 0;
    std::int32_t recharge = 1000;
    std::int32_t throttle = 6000000;
    std::int32_t fapMax = 10000000;
    bool useOffPeak = false;
    QTime start = QTime(12, 0);
    std::vector<Segment> segments;
};

const std::uint32_t kLan = Ip("192.168.1.10");
const std::uint32_t kRemote = Ip("203.0.113.5");

std::int64_t Micros(const QDateTime &t) { return t.toMSecsSinceEpoch() * 1000; }

void WriteCapture(const QString &path, const QDateTime &t0, const std::vector<Segment> &segments)
{
    std::vector<TestFrame> frames;
    std::int64_t second = 0;
    for (const Segment &seg : segments) {
        for (int i = 0; i < seg.seconds; ++i, ++second) {
            const std::int64_t base = Micros(t0) + second * 1000000;
            if (seg.down == 0) {
                frames.push_back({kLan, kRemote, 60, -1, base + 500000});
                continue;
            }
            int left = seg.down, j = 0;
            while (left > 0) {
                const int len = std::min(left, 60000);
                frames.push_back({kRemote, kLan, std::uint32_t(len), -1, base + 1000 + 1000 * j++});
                left -= len;
            }
        }
    }
    WritePcap(path, frames);
}

void Prepare(MonitorState &s, const Scenario &sc)
{
    s.FapBytes = sc.fapBytes;
    s.FapRecharge = sc.recharge;
    s.ThrottleLimit = sc.throttle;
    s.FapMaxOnPeak = sc.fapMax;
    s.FapMaxOffPeak = sc.fapMax * 2;
    s.FapMax = sc.fapMax;
    s.UseOffPeak = sc.useOffPeak;
    s.OffPeakStart = ToDateTimeValue(QDateTime(QDate(2003, 9, 30), QTime(2, 0)));
    s.OffPeakEnd = ToDateTimeValue(QDateTime(QDate(2003, 9, 30), QTime(3, 0)));
}

double CaptureClock(double unixSeconds)
{
    return ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(unixSeconds * 1000.0)));
}

// Replays the scenario's capture through the packet handler and the tick, handing each tick's
// figures to `onTick`, which returns false to stop.
void Replay(MonitorState &state, const QString &path, const std::function<bool(const TickResult &)> &onTick)
{
    const ReplayOutcome out = ReplayOnCaptureClock(path, state, [&](int, double unixSeconds) {
        return onTick(FapTick(state, CaptureClock(unixSeconds)));
    });
    ASSERT_TRUE(out.Ok) << out.Error.toStdString();
}

QString Describe(const Alert &a)
{
    return a.Kind == AlertKind::Level ? QStringLiteral("level %1").arg(a.Threshold) : AlertKindName(a.Kind);
}

QStringList Fired(const Scenario &sc, const AlertSettings &settings, std::vector<Alert> *all = nullptr)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("scenario.pcap");
    WriteCapture(path, QDateTime(QDate(2024, 5, 1), sc.start), sc.segments);
    MonitorState state;
    Prepare(state, sc);
    AlertRules rules(settings);
    QStringList fired;
    Replay(state, path, [&](const TickResult &r) {
        for (const Alert &a : rules.Evaluate(r)) {
            fired << Describe(a);
            if (all) all->push_back(a);
        }
        return true;
    });
    return fired;
}

AlertSettings NoTimeRules()
{
    AlertSettings s;
    s.ThrottleTime = false;
    s.CutOffTime = false;
    return s;
}

struct Case {
    const char *name;
    Scenario scenario;
    AlertSettings settings;
    QStringList expected;
};

TEST(AlertRules, TickSequencesFromReplayedCaptures)
{
    const Case cases[] = {
        {"steady download: each warning once, then the levels, then the throttle",
         {.segments = {{400, 20000}, {60, 0}}},
         {},
         {"throttle-time", "cutoff-time", "level 75", "level 90", "throttled"}},
        {"level hovering around 75 % within the hysteresis: once; a real fall re-arms it",
         {.fapBytes = 4425000, .recharge = 10000,
          .segments = {{10, 25000}, {15, 0}, {10, 25000}, {15, 0}, {10, 25000}, {15, 0}, {10, 25000}, {80, 0},
                       {15, 60000}, {5, 0}}},
         NoTimeRules(),
         {"level 75", "level 75"}},
        {"throttle entered and lifted",
         {.fapBytes = 5900000, .recharge = 10000, .fapMax = 30000000, .segments = {{20, 30000}, {150, 0}}},
         {},
         {"throttle-time", "throttled", "lifted"}},
        {"level held at the throttle limit: throttled once, lifted once it stays away",
         {.fapBytes = 5985000, .recharge = 10000, .fapMax = 30000000,
          .segments = {{3, 20000}, {3, 0}, {3, 20000}, {3, 0}, {3, 20000}, {3, 0}, {3, 20000}, {3, 0}, {100, 0}}},
         NoTimeRules(),
         {"throttled", "lifted"}},
        {"cut-off entered, lifted to the throttle, then lifted altogether",
         {.fapBytes = 8500000, .recharge = 10000, .segments = {{20, 60000}, {500, 0}}},
         {},
         {"cutoff-time", "cutoff", "lifted", "lifted"}},
        {"off-peak start and end",
         {.useOffPeak = true, .start = QTime(1, 59), .segments = {{62 * 60, 0}}},
         {},
         {"offpeak-start", "offpeak-end"}},
        {"no off-peak window in the plan: nothing",
         {.useOffPeak = false, .start = QTime(1, 59), .segments = {{62 * 60, 0}}},
         {},
         {}},
        {"a pause shorter than a minute above twice the warning time does not re-arm",
         {.fapMax = 30000000, .segments = {{60, 20000}, {40, 0}, {60, 20000}}},
         {},
         {"throttle-time"}},
        // The last minute's mean remembers the burst for a minute: the pause must outlast it too.
        {"a pause of over a minute above twice the warning time, at both rates, re-arms",
         {.fapMax = 30000000, .segments = {{60, 20000}, {130, 0}, {60, 20000}}},
         {},
         {"throttle-time", "throttle-time"}},
    };
    for (const Case &c : cases) EXPECT_EQ(Fired(c.scenario, c.settings), c.expected) << c.name;
}

TEST(AlertRules, RulesTurnedOffStaySilentAndThresholdsFollowTheSettings)
{
    const Scenario steady{.segments = {{400, 20000}, {60, 0}}};
    AlertSettings off;
    off.ThrottleTime = off.CutOffTime = off.Levels = off.Throttled = false;
    EXPECT_EQ(Fired(steady, off), QStringList{});

    AlertSettings custom = NoTimeRules();
    custom.LevelThresholds = {50};
    custom.Throttled = false;
    EXPECT_EQ(Fired(steady, custom), QStringList{"level 50"});

    // Warning times in minutes: a one-minute warning comes later than the default's ten.
    std::vector<Alert> early, late;
    AlertSettings oneMinute;
    oneMinute.ThrottleMinutes = 1;
    Fired(steady, {}, &early);
    Fired(steady, oneMinute, &late);
    ASSERT_EQ(early.front().Kind, AlertKind::ThrottleTime);
    auto throttleTime = [](const std::vector<Alert> &v) {
        for (const Alert &a : v)
            if (a.Kind == AlertKind::ThrottleTime) return a;
        return Alert{};
    };
    EXPECT_LT(*throttleTime(early).Seconds, 600);
    EXPECT_LT(*throttleTime(late).Seconds, 60);
    EXPECT_GT(throttleTime(late).Now, throttleTime(early).Now);
}

TEST(AlertRules, TextsCarryTheFiguresAndCutOffIsCritical)
{
    std::vector<Alert> alerts;
    Fired({.fapBytes = 8500000, .recharge = 10000, .segments = {{20, 60000}, {400, 0}}}, {}, &alerts);
    ASSERT_GE(alerts.size(), 2u);
    for (const Alert &a : alerts)
        EXPECT_EQ(a.Critical, a.Kind == AlertKind::CutOff || a.Kind == AlertKind::CutOffTime) << Describe(a).toStdString();
    const Alert &warn = alerts[0];
    EXPECT_TRUE(warn.Body.startsWith(QStringLiteral("Cut-off in %1 min at the current download rate: ").arg(*warn.Seconds / 60)))
        << warn.Body.toStdString();
    EXPECT_TRUE(warn.Body.endsWith(" MB left")) << warn.Body.toStdString();
    EXPECT_FALSE(warn.Body.contains('\n'));

    // The same alert as data for the event stream.
    const QJsonObject o = AlertToJson(warn);
    EXPECT_EQ(o["kind"].toString(), "cutoff-time");
    EXPECT_EQ(o["urgency"].toString(), "critical");
    EXPECT_EQ(o["body"].toString(), warn.Body);
    EXPECT_EQ(o["seconds"].toInt(), *warn.Seconds);
    EXPECT_EQ(o["fapBytes"].toInt(), warn.FapBytes);
    EXPECT_TRUE(QDateTime::fromString(o["time"].toString(), Qt::ISODate).isValid());

    // A level crossed together with the throttle limit (one burst) is told as over the limit.
    std::vector<Alert> burst;
    AlertSettings levels = NoTimeRules();
    levels.LevelThresholds = {90, 110};
    Fired({.segments = {{1, 7000000}, {5, 0}}}, levels, &burst);
    QStringList bodies;
    for (const Alert &a : burst)
        if (a.Kind == AlertKind::Level) bodies << a.Body;
    EXPECT_EQ(bodies, QStringList{"6.7 MB of 5.7 MB used: 1 MB over the throttle limit"}); // the highest level crossed
}

// The throttle warning takes the sooner of the smoothed rate's time and the last minute's mean
// rate's. The ticks are made by hand so that each row sets both rates as it needs them: the
// smoothed time is the model's figure as it stands, the minute's mean comes from the ticks' bytes.
TEST(AlertRules, ThrottleWarningTakesTheSoonerOfTheTwoRates)
{
    struct Row {
        const char *name;
        std::int32_t perSecond;                 // downloaded at each tick
        std::optional<std::int32_t> smoothed;   // the model's time to throttle at each tick
        int ticks;
        std::optional<int> warnedAtTick;        // 1-based, none: no warning
        std::optional<std::int32_t> seconds;    // the time the warning states
    };
    // 60 MB to the throttle, 1000 B/s recharge; the warning time is 10 min.
    const Row rows[] = {
        // At the 12th second: 5,988,000 B filled, a mean of 100,000 B/s, 54,012,000 B / 99,000 B/s.
        {"a burst the smoothed rate has not caught up with: the minute's mean warns", 500000, 3600, 30, 12, 546},
        {"the smoothed rate sooner: its time is told", 500000, 300, 5, 1, 300},
        {"one busy second is not yet a minute's rate", 2000000, std::nullopt, 1, std::nullopt, std::nullopt},
        {"nothing downloaded: no warning", 0, std::nullopt, 90, std::nullopt, std::nullopt},
    };
    for (const Row &row : rows) {
        AlertRules rules;
        std::int32_t fill = 0;
        std::optional<int> warnedAt;
        std::optional<std::int32_t> seconds;
        for (int i = 1; i <= row.ticks; ++i) {
            fill += row.perSecond - 1000;
            TickResult r;
            r.Now = ToDateTimeValue(QDateTime(QDate(2024, 5, 1), QTime(12, 0)).addSecs(i));
            r.Frames.TickDownBytes = row.perSecond;
            r.FapBytes = std::max(0, fill);
            r.FapRecharge = 1000;
            r.ThrottleLimit = 60000000;
            r.FapMax = 100000000;
            r.BytesToThrottle = r.ThrottleLimit - r.FapBytes;
            r.NetRecharge = row.smoothed ? -1000 : 0;
            r.TimeToThrottleSeconds = row.smoothed;
            for (const Alert &a : rules.Evaluate(r))
                if (a.Kind == AlertKind::ThrottleTime && !warnedAt) {
                    warnedAt = i;
                    seconds = a.Seconds;
                }
        }
        EXPECT_EQ(warnedAt, row.warnedAtTick) << row.name;
        EXPECT_EQ(seconds, row.seconds) << row.name;
    }
}

// A restart right after an alert: the announced crossing is read back from the settings file.
TEST(AlertRules, RestartRightAfterAnAlertDoesNotRepeatIt)
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first.pcap"), second = dir.filePath("second.pcap");
    const QDateTime t0(QDate(2024, 5, 1), QTime(12, 0));
    const Scenario sc{.fapBytes = 5000000, .recharge = 10000, .fapMax = 30000000, .segments = {}};
    WriteCapture(first, t0, {{60, 30000}});
    WriteCapture(second, t0.addSecs(3600), {{60, 30000}, {200, 0}});

    struct Row {
        const char *name;
        AlertKind stopAfter;
        bool keepMemory;
        QStringList afterRestart;
    };
    const Row rows[] = {
        {"after the warning", AlertKind::ThrottleTime, true, {"level 90", "throttled", "lifted"}},
        {"after the throttle", AlertKind::Throttled, true, {"lifted"}},
        {"after the warning, the file's memory lost", AlertKind::ThrottleTime, false,
         {"throttle-time", "level 90", "throttled", "lifted"}},
    };
    for (const Row &row : rows) {
        QTemporaryDir settings;
        const QString settingsDir = settings.path() + '/';
        MonitorState state;
        Prepare(state, sc);
        QStringList before;
        {
            AlertCenter center(settingsDir);
            center.AddSink([&](const Alert &a) { before << Describe(a); });
            bool stop = false;
            center.AddSink([&](const Alert &a) { stop = stop || a.Kind == row.stopAfter; });
            Replay(state, first, [&](const TickResult &r) {
                center.OnTick(r);
                return !stop;
            });
            ASSERT_TRUE(stop) << row.name;
        }
        if (!row.keepMemory) QFile::remove(settingsDir + "tarnwick.ini");
        // The level the program saved goes on; the per-second smoothing starts again.
        const std::int32_t level = state.FapBytes;
        MonitorState restarted;
        Prepare(restarted, sc);
        restarted.FapBytes = level;
        AlertCenter center(settingsDir);
        QStringList after;
        center.AddSink([&](const Alert &a) { after << Describe(a); });
        Replay(restarted, second, [&](const TickResult &r) {
            center.OnTick(r);
            return true;
        });
        EXPECT_EQ(after, row.afterRestart) << row.name << " (before: " << before.join(", ").toStdString() << ")";
    }
}

TEST(AlertRules, SettingsRoundTripThroughTheirOwnSection)
{
    QTemporaryDir dir;
    const QString d = dir.path() + '/';
    {
        IniFile ini(d + "tarnwick.ini");
        ini.WriteString("System", "tsht", "64592281");
    }
    EXPECT_EQ(LoadAlertSettings(d), AlertSettings{});

    AlertSettings s;
    s.ThrottleTime = false;
    s.ThrottleMinutes = 25;
    s.CutOffMinutes = 3;
    s.LevelThresholds = {50, 80, 95};
    s.LevelHysteresis = 2;
    s.OffPeak = false;
    s.CommandTimeout = 4;
    SaveAlertSettings(s, d);
    EXPECT_EQ(LoadAlertSettings(d), s);
    IniFile ini(d + "tarnwick.ini");
    EXPECT_EQ(ini.ReadString("System", "tsht", ""), "64592281");
    EXPECT_EQ(ini.ReadString("Alerts", "LevelThresholds", ""), "50,80,95");

    // Hand-edited values that make no sense fall back or are dropped.
    ini.WriteString("Alerts", "ThrottleMinutes", "0");
    ini.WriteString("Alerts", "LevelThresholds", "90, x, -5, 75, 90");
    const AlertSettings read = LoadAlertSettings(d);
    EXPECT_EQ(read.ThrottleMinutes, 10);
    EXPECT_EQ(read.LevelThresholds, (QList<int>{75, 90}));
}

} // namespace

// Nothing announced yet and no threshold chosen: the memory and the settings still compare (the
// comparison runs on every tick, and empty lists are the usual case).
TEST(AlertRules, EmptyListsCompareEqual)
{
    EXPECT_EQ(AlertMemory{}, AlertMemory{});
    AlertMemory announced;
    announced.LevelsAnnounced = {75};
    EXPECT_FALSE(announced == AlertMemory{});
    AlertSettings none, other;
    none.LevelThresholds.clear();
    other.LevelThresholds.clear();
    EXPECT_EQ(none, other);
    EXPECT_FALSE(none == AlertSettings{});
}
