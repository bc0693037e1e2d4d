// The alert rules of a monthly allowance on tick sequences: the meter counts each tick's bytes on
// top of a seeded history and fills the figures, the rules read them. Each scenario lists the
// alerts it must raise, in order, and no others.
#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/AlertRules.h"
#include "monitor/core/Formats.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/HistoryStore.h"
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTime>
#include <functional>

using namespace tarnwick;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList &list, std::ostream *os) { *os << '[' << list.join(", ").toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

constexpr std::int64_t GB = kBytesPerGb;

// `ticks` ticks `every` seconds apart, each counting `down` bytes; `topUp` bytes are bought
// before the first of them.
struct Step {
    int ticks = 1;
    int every = 60;
    std::int64_t down = 0;
    std::int64_t topUp = 0;
};

// A plan of 100 GB billed on the 1st; `seedGb` counted at noon on 1 May (outside any free hours),
// the history counting since that day's midnight.
struct Scenario {
    QDateTime start;
    std::int64_t seedGb = 0;
    QString freeHours;
    std::vector<Step> steps;
};

AllowanceMeter MakeMeter(const Scenario &sc)
{
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 100 * GB;
    plan.BillingDay = 1;
    plan.Free = *ParseFreeHours(sc.freeHours);
    AllowanceMeter meter(plan);
    const std::int64_t may1 = QDate(1970, 1, 1).daysTo(QDate(2024, 5, 1)) * 1440;
    AllowanceSeed seed;
    if (sc.seedGb > 0) seed.Minutes.push_back({may1 + 12 * 60, sc.seedGb * GB, 0});
    // The history holds every minute from May 1 up to the scenario's start.
    seed.Held.push_back({may1, MinuteOfDateTime(ToDateTimeValue(sc.start))});
    meter.Seed(seed);
    // The steps jump ahead by minutes at a time: the time between two ticks ran, quietly.
    meter.CountPassedOverTicks(true);
    return meter;
}

// Runs the scenario's ticks through the meter, handing each to `onTick` (false stops).
void RunTicks(const Scenario &sc, AllowanceMeter &meter, const std::function<bool(const TickResult &)> &onTick)
{
    QDateTime t = sc.start;
    for (const Step &step : sc.steps) {
        if (step.topUp) meter.AddTopUp(step.topUp, ToDateTimeValue(t));
        for (int i = 0; i < step.ticks; ++i, t = t.addSecs(step.every)) {
            TickResult r;
            r.Now = ToDateTimeValue(t);
            r.Frames.TickDownBytes = static_cast<std::int32_t>(step.down);
            meter.Apply(r);
            if (!onTick(r)) return;
        }
    }
}

QStringList Fired(const Scenario &sc, const AlertSettings &settings, std::vector<Alert> *all = nullptr)
{
    AllowanceMeter meter = MakeMeter(sc);
    AlertRules rules(settings);
    QStringList fired;
    RunTicks(sc, meter, [&](const TickResult &r) {
        for (const Alert &a : rules.Evaluate(r)) {
            fired << AlertKindName(a.Kind);
            if (all) all->push_back(a);
        }
        return true;
    });
    return fired;
}

QDateTime At(int month, int day, int hour, int minute = 0)
{
    return QDateTime(QDate(2024, month, day), QTime(hour, minute));
}

struct Case {
    const char *name;
    Scenario scenario;
    QStringList expected;
};

// Projections at 10 May 12:00 are used * 31 / 9.5 days; the budget is what was left at midnight
// over the days to 1 June.
const Case kCases[] = {
    {"projection crosses the allowance once; staying over does not repeat it",
     {At(5, 10, 12), 28, "", {{3, 60, 1 * GB}, {60, 60, 0}}},
     {"projection"}},
    {"projection falling back by less than the margin does not re-arm",
     {At(5, 10, 12), 30, "", {{1, 600, 2 * GB}, {84, 600, 0}, {1, 60, 1 * GB}}},
     {"projection"}},
    {"projection well below the allowance for less than an hour does not re-arm",
     {At(5, 10, 12), 30, "", {{1, 600, 2 * GB}, {139, 600, 0}, {2, 60, GB * 3 / 2}}},
     {"projection"}},
    {"projection an hour well below the allowance re-arms",
     {At(5, 10, 12), 30, "", {{1, 600, 2 * GB}, {150, 600, 0}, {2, 60, GB * 3 / 2}}},
     {"projection", "projection"}},
    {"a new cycle re-arms the projection, once a day of it has been counted",
     {At(5, 31, 12), 97, "", {{1, 600, 2 * GB}, {80, 600, 0}, {1, 60, 2 * GB}, {1, 60, 2 * GB}, {1, 60, 1 * GB}, {150, 600, 0}}},
     {"projection", "budget", "projection"}},
    {"today's use passes the budget once a day, and again the next day",
     {At(5, 10, 12), 20, "", {{5, 60, 1 * GB}, {14, 3600, 0}, {4, 60, 1 * GB}}},
     {"budget", "budget"}},
    {"used up, then a top-up gives full speed again",
     {At(5, 10, 12), 90, "", {{1, 60, 1 * GB}, {5, 60, 2 * GB}, {1, 60, 0, 10 * GB}}},
     {"projection", "budget", "allowance-out", "lifted"}},
    {"used up until the next cycle",
     {At(5, 31, 22), 99, "", {{1, 600, 0}, {1, 600, 2 * GB}, {20, 600, 0}}},
     {"allowance-out", "lifted"}},
    {"free hours begin and end; what they carry passes no budget",
     {At(5, 10, 22, 30), 0, "23:00-07:00", {{4, 600, 0}, {10, 600, 2 * GB}, {40, 600, 0}}},
     {"free-start", "free-end"}},
    {"what stands at the first tick (slowed, free hours) is no change",
     {At(5, 10, 23, 30), 101, "23:00-07:00", {{50, 600, 0}}},
     {"free-end"}},
};

TEST(AllowanceAlerts, TickSequences)
{
    for (const Case &c : kCases) EXPECT_EQ(Fired(c.scenario, {}), c.expected) << c.name;
}

// A rule switched off stays silent and leaves the others as they were.
TEST(AllowanceAlerts, EachRuleHonoursItsSwitch)
{
    struct Switch {
        bool AlertSettings::*flag;
        QStringList kinds;
    };
    const Switch switches[] = {
        {&AlertSettings::Projection, {"projection"}},
        {&AlertSettings::Budget, {"budget"}},
        {&AlertSettings::AllowanceOut, {"allowance-out"}},
        {&AlertSettings::FreeHours, {"free-start", "free-end"}},
        {&AlertSettings::Lifted, {"lifted"}},
        {&AlertSettings::AllowanceLevels, {"allowance-level"}},
    };
    for (const Case &c : kCases) {
        for (const Switch &sw : switches) {
            AlertSettings settings;
            settings.*sw.flag = false;
            QStringList expected = c.expected;
            expected.removeIf([&](const QString &k) { return sw.kinds.contains(k); });
            EXPECT_EQ(Fired(c.scenario, settings), expected) << c.name << ", off: " << sw.kinds.join('/').toStdString();
        }
    }
}

// A restart right after an alert: the announced crossings (the projection's cycle, the budget's
// day, the slowing, the free hours) are read back from the settings file.
TEST(AllowanceAlerts, RestartAfterAnAlertDoesNotRepeatIt)
{
    const Scenario sc{At(5, 10, 12), 90, "23:00-07:00",
                      {{1, 60, 1 * GB}, {1, 60, 0}, {5, 60, 2 * GB}, {70, 600, 0}}};
    ASSERT_EQ(Fired(sc, {}), (QStringList{"projection", "budget", "allowance-out", "free-start"}));

    struct Row {
        const char *stopAfter;
        bool keepMemory;
        QStringList afterRestart;
    };
    const Row rows[] = {
        {"budget", true, {"allowance-out", "free-start"}},
        {"allowance-out", true, {"free-start"}},
        {"free-start", true, {}},
        {"budget", false, {"projection", "budget", "allowance-out", "free-start"}},
    };
    for (const Row &row : rows) {
        QTemporaryDir settings;
        const QString dir = settings.path() + '/';
        AllowanceMeter meter = MakeMeter(sc);
        auto first = std::make_unique<AlertCenter>(dir);
        bool stop = false;
        first->AddSink([&](const Alert &a) { stop = stop || AlertKindName(a.Kind) == row.stopAfter; });
        std::unique_ptr<AlertCenter> second;
        QStringList after;
        RunTicks(sc, meter, [&](const TickResult &r) {
            if (second) {
                second->OnTick(r);
                return true;
            }
            first->OnTick(r);
            if (stop) {
                first.reset();
                // The bucket's memory is not written by an allowance's ticks: its first tick
                // still sets its baseline.
                EXPECT_FALSE(IniFile(dir + "tarnwick.ini").ValueExists("Alerts", "Restriction"));
                if (!row.keepMemory) QFile::remove(dir + "tarnwick.ini");
                second = std::make_unique<AlertCenter>(dir);
                second->AddSink([&](const Alert &a) { after << AlertKindName(a.Kind); });
            }
            return true;
        });
        ASSERT_TRUE(second) << row.stopAfter;
        EXPECT_EQ(after, row.afterRestart) << row.stopAfter << (row.keepMemory ? "" : ", memory lost");
    }
}

TEST(AllowanceAlerts, TextsInGigabytesAndFiguresForMachines)
{
    std::vector<Alert> alerts;
    const Scenario topUp{At(5, 10, 12), 90, "", {{1, 60, 1 * GB}, {5, 60, 2 * GB}, {1, 60, 0, 10 * GB}}};
    Fired(topUp, {}, &alerts);
    ASSERT_EQ(alerts.size(), 4u);
    const QLocale locale = QLocale::system();
    auto gb = [&](double v) { return locale.toString(v, 'f', 2) + " GB"; };
    const QString june1 = locale.toString(QDate(2024, 6, 1), QStringLiteral("d MMM"));
    for (const Alert &a : alerts) {
        EXPECT_FALSE(a.Body.contains('\n'));
        // Used up is as urgent as the bucket's cut-off: a daemon must not drop it.
        EXPECT_EQ(a.Critical, a.Kind == AlertKind::AllowanceOut) << AlertKindName(a.Kind).toStdString();
        ASSERT_TRUE(a.Allowance);
    }
    // Seeded 90 GB, then 1 GB: 10 GB were left at midnight for the 22 days to 1 June.
    EXPECT_EQ(alerts[1].Body, QStringLiteral("%1 used today, over the daily budget of %2: %3 left for 22 days")
                                  .arg(gb(1), gb(double(10 * GB / 22) / 1e9), gb(9)));
    EXPECT_EQ(alerts[2].Body,
              QStringLiteral("%1 used of %2: slowed until the billing day, %3, unless a top-up is added").arg(gb(101), gb(100), june1));
    EXPECT_EQ(alerts[3].Body, QStringLiteral("%1 left of %2 until %3").arg(gb(9), gb(110), june1));
    EXPECT_TRUE(alerts[0].Body.contains(gb(100))) << alerts[0].Body.toStdString();

    const QJsonObject o = AlertToJson(alerts[2]);
    EXPECT_EQ(o["kind"].toString(), "allowance-out");
    EXPECT_EQ(o["used"].toDouble(), 101e9);
    EXPECT_EQ(o["allowance"].toDouble(), 100e9);
    EXPECT_EQ(o["budget"].toDouble(), double(10 * GB / 22));
    EXPECT_TRUE(o["projected"].toDouble() > 100e9);
    EXPECT_FALSE(o.contains("fapBytes")); // the bucket's figures are not this plan's
    EXPECT_TRUE(QDateTime::fromString(o["time"].toString(), Qt::ISODate).isValid());
}

TEST(AllowanceAlerts, SwitchesAndMemoryRoundTripThroughTheAlertsSection)
{
    QTemporaryDir dir;
    const QString d = dir.path() + '/';
    {
        IniFile ini(d + "tarnwick.ini");
        ini.WriteString("Alerts", "Throttled", "0");
    }
    const AlertSettings defaults = LoadAlertSettings(d);
    EXPECT_TRUE(defaults.Projection && defaults.Budget && defaults.AllowanceOut && defaults.FreeHours);
    EXPECT_FALSE(LoadAlertMemory(d).AllowanceKnown);

    EXPECT_EQ(defaults.AllowanceThresholds, (QList<int>{50, 75, 90}));
    AlertSettings s = defaults;
    s.Projection = false;
    s.FreeHours = false;
    s.AllowanceThresholds = {60, 95};
    SaveAlertSettings(s, d);
    EXPECT_EQ(LoadAlertSettings(d), s);

    AlertMemory m;
    m.AllowanceKnown = true;
    m.ProjectionCycle = QDate(2024, 5, 1);
    m.BudgetDay = QDate(2024, 5, 17);
    m.Slowed = true;
    SaveAlertMemory(m, d);
    EXPECT_EQ(LoadAlertMemory(d), m); // written before the shares existed: they are not known yet
    m.AllowanceLevelsKnown = true;
    m.AllowanceLevelsAnnounced = {60};
    SaveAlertMemory(m, d);
    EXPECT_EQ(LoadAlertMemory(d), m);
}

// The shares of the allowance used, announced once each (the highest when one tick passes several),
// again only after falling the hysteresis below them (a top-up or a new cycle); what stands at the
// first tick is no crossing. The other rules are off so that the rows show only this one.
TEST(AllowanceAlerts, SharesOfTheAllowanceUsed)
{
    struct Row {
        const char *name;
        Scenario scenario;
        QList<int> thresholds;
        QStringList expected; // the thresholds announced, in order
    };
    const QList<int> standard{50, 75, 90};
    const Row rows[] = {
        // A tick counts at most 2 GB (the tick's counters are 32-bit).
        {"50, 75 and 90 % once each",
         {At(5, 20, 12), 45, "", {{3, 60, 2 * GB}, {12, 60, 2 * GB}, {8, 60, 2 * GB}, {2, 60, GB}}}, standard, {"50", "75", "90"}},
        {"one tick past several: the highest only", {At(5, 20, 12), 48, "", {{1, 60, 0}, {1, 60, 2 * GB}, {2, 60, GB}}}, {49, 50}, {"50"}},
        {"what stands at the first tick is not announced", {At(5, 20, 12), 80, "", {{1, 60, 0}, {3, 60, GB}}}, standard, {}},
        {"a top-up within the hysteresis does not re-arm",
         {At(5, 20, 12), 80, "", {{1, 60, 0}, {1, 60, 0, 10 * GB}, {2, 60, GB * 3 / 2}}}, standard, {}},
        {"a top-up below the hysteresis re-arms",
         {At(5, 20, 12), 80, "", {{1, 60, 0}, {1, 60, 0, 40 * GB}, {13, 60, 2 * GB}}}, standard, {"75"}},
        {"a new cycle re-arms", {At(5, 31, 23), 95, "", {{1, 60, 0}, {3, 3600, 0}, {26, 60, 2 * GB}}}, standard, {"50"}},
        {"thresholds of the user's", {At(5, 20, 12), 10, "", {{10, 60, 2 * GB}, {15, 60, 2 * GB}}}, {30, 60}, {"30", "60"}},
        {"used up is its own alert, no share", {At(5, 20, 12), 91, "", {{1, 60, 0}, {5, 60, 2 * GB}}}, {50, 75, 90, 100}, {}},
    };
    for (const Row &row : rows) {
        AlertSettings settings;
        settings.Projection = settings.Budget = settings.AllowanceOut = settings.FreeHours = settings.Lifted = false;
        settings.AllowanceThresholds = row.thresholds;
        std::vector<Alert> alerts;
        const QStringList kinds = Fired(row.scenario, settings, &alerts);
        QStringList shares;
        for (const Alert &a : alerts) {
            EXPECT_EQ(a.Kind, AlertKind::AllowanceLevel) << row.name;
            shares << QString::number(a.Threshold);
            EXPECT_EQ(a.Title, QStringLiteral("%1 % of the monthly allowance used").arg(a.Threshold));
            EXPECT_EQ(AlertToJson(a)["threshold"].toInt(), a.Threshold);
        }
        EXPECT_EQ(shares, row.expected) << row.name;
    }
}

// A projection needs a whole day of the cycle counted: heavy use in the first hours of a cycle is
// not yet an average.
TEST(AllowanceAlerts, ProjectionWaitsForAWholeCountedDay)
{
    AlertSettings settings;
    settings.Budget = settings.AllowanceLevels = settings.AllowanceOut = false;
    const Scenario sc{At(6, 1, 0, 10), 0, "", {{42, 600, GB}, {200, 600, 0}}};
    AllowanceMeter meter = MakeMeter(sc);
    AlertRules rules(settings);
    std::optional<double> firedAt;
    bool projectedEarly = false;
    RunTicks(sc, meter, [&](const TickResult &r) {
        const double hours = (r.Now - r.Allowance->CycleStart) * 24.0;
        if (hours > 6.9 && hours < 7.1) projectedEarly = r.Allowance->Projected && *r.Allowance->Projected > 100 * GB;
        for (const Alert &a : rules.Evaluate(r))
            if (a.Kind == AlertKind::Projection && !firedAt) firedAt = hours;
        return true;
    });
    EXPECT_TRUE(projectedEarly); // the meter projects after an hour; the alert waits
    ASSERT_TRUE(firedAt);
    EXPECT_GE(*firedAt, 24.0 - 1e-6);
    EXPECT_LT(*firedAt, 24.0 + 10.0 / 60 + 1e-6);
}

} // namespace
