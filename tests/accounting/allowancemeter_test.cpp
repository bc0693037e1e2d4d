// The monthly allowance's cycle arithmetic and meter: where a cycle begins and ends for each
// billing day and month length, what counts (free hours, uploads), and the worked figures of a
// cycle (budget, projection, run-out) on chosen days; a change of plan and a restart across the
// billing day recount the same cycle.
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/accounting/FapTick.h"
#include "tests/accounting/support/AllowanceTicks.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

namespace tarnwick::test {
namespace {

TEST(AllowanceCycle, StartAndEndForEachBillingDay)
{
    struct Case {
        const char *day;
        int billingDay;
        const char *start;
        const char *next;
    } cases[] = {
        {"2026-12-16", 1, "2026-12-01", "2027-01-01"},
        {"2026-12-01", 1, "2026-12-01", "2027-01-01"},
        {"2026-11-30", 1, "2026-11-01", "2026-12-01"},
        {"2026-12-14", 15, "2026-11-15", "2026-12-15"},
        {"2026-12-15", 15, "2026-12-15", "2027-01-15"},
        {"2027-01-03", 15, "2026-12-15", "2027-01-15"}, // across the year
        {"2027-02-27", 28, "2027-01-28", "2027-02-28"},
        {"2027-02-28", 28, "2027-02-28", "2027-03-28"},
        {"2028-02-29", 28, "2028-02-28", "2028-03-28"},
        // "last day": months of 28 to 31 days and a leap February
        {"2027-02-27", kLastDayOfMonth, "2027-01-31", "2027-02-28"},
        {"2027-02-28", kLastDayOfMonth, "2027-02-28", "2027-03-31"},
        {"2028-02-28", kLastDayOfMonth, "2028-01-31", "2028-02-29"},
        {"2028-02-29", kLastDayOfMonth, "2028-02-29", "2028-03-31"},
        {"2026-04-30", kLastDayOfMonth, "2026-04-30", "2026-05-31"},
        {"2026-05-01", kLastDayOfMonth, "2026-04-30", "2026-05-31"},
        {"2026-12-31", kLastDayOfMonth, "2026-12-31", "2027-01-31"},
        // 29 to 31: the month's last day in shorter months, their own day in the others
        {"2026-02-15", 29, "2026-01-29", "2026-02-28"}, {"2026-02-28", 29, "2026-02-28", "2026-03-29"},
        {"2028-02-29", 29, "2028-02-29", "2028-03-29"}, {"2026-03-28", 29, "2026-02-28", "2026-03-29"},
        {"2026-02-28", 30, "2026-02-28", "2026-03-30"}, {"2026-03-01", 30, "2026-02-28", "2026-03-30"},
        {"2026-04-30", 31, "2026-04-30", "2026-05-31"}, {"2026-05-30", 31, "2026-04-30", "2026-05-31"},
        {"2026-06-15", 31, "2026-05-31", "2026-06-30"}, {"2026-02-27", 31, "2026-01-31", "2026-02-28"},
        {"2026-09-30", 30, "2026-09-30", "2026-10-30"}, {"2026-12-31", 31, "2026-12-31", "2027-01-31"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.day) + " billing " + std::to_string(c.billingDay));
        const QDate start = CycleStartDate(D(c.day), c.billingDay);
        EXPECT_EQ(start, D(c.start));
        EXPECT_EQ(NextCycleStartDate(start, c.billingDay), D(c.next));
    }
}

TEST(AllowanceCycle, FreeHoursWindow)
{
    const FreeHours night{23 * 60, 7 * 60};
    const FreeHours day{13 * 60, 14 * 60 + 30};
    struct Case {
        FreeHours free;
        int minute;
        bool inside;
    } cases[] = {
        {night, 23 * 60, true},      {night, 0, true},          {night, 7 * 60 - 1, true},
        {night, 7 * 60, false},      {night, 23 * 60 - 1, false}, {night, 12 * 60, false},
        {day, 13 * 60, true},        {day, 14 * 60 + 29, true},  {day, 14 * 60 + 30, false},
        {day, 12 * 60 + 59, false},  {FreeHours{}, 0, false},    {FreeHours{}, 600, false},
    };
    for (const Case &c : cases) EXPECT_EQ(c.free.Contains(c.minute), c.inside) << c.minute;
    EXPECT_EQ(night.MinutesPerDay(), 480);
    EXPECT_EQ(day.MinutesPerDay(), 90);
}

// The free hours are wall-clock time: on the nights the clocks change, a second a minute for real
// eight and ten hours from local midnight counts by the local time each second showed.
TEST(AllowanceCycle, FreeHoursFollowTheClockThroughDaylightSavingChanges)
{
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid()) << "the tests need the time zone data (tzdata)";
    struct Case {
        QDate night;
        int realMinutes;
        std::int64_t counted;
    } cases[] = {
        // 29 March: 02:00 becomes 03:00. 00:00-01:59 and 07:00-08:59 count, 03:00-06:59 are free.
        {QDate(2026, 3, 29), 480, 240},
        // 25 October: 03:00 becomes 02:00 again. 02:30-02:59 is free twice, 02:00-02:29 counts twice.
        {QDate(2026, 10, 25), 600, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.night.toString(Qt::ISODate).toStdString());
        AllowancePlan plan;
        plan.Kind = PlanKind::MonthlyAllowance;
        plan.AllowanceBytes = kBytesPerGb;
        plan.Free = FreeHours{150, 420}; // 02:30-07:00
        AllowanceMeter meter(plan);
        const qint64 start = QDateTime(c.night, QTime(0, 0), berlin).toSecsSinceEpoch();
        TickResult last;
        for (int m = 0; m < c.realMinutes; ++m) {
            const QDateTime shown = QDateTime::fromSecsSinceEpoch(start + 60 * m + 30, berlin);
            last = TickResult{};
            last.Now = DateTimeOfDay(shown.date()) + shown.time().msecsSinceStartOfDay() / 86400000.0;
            last.Frames.TickDownBytes = 1;
            meter.Apply(last);
        }
        EXPECT_EQ(last.Allowance->Used, c.counted);
    }
}

// 100 GB from the 1st; free 02:00-08:00. Every day from the 1st of November: 1,000,000,000 bytes
// downloaded at 12:00 (counted), 500,000,000 at 03:00 (free), 100,000,000 uploaded at 20:00.
std::vector<UsageMinute> NovemberHistory(int days, bool withUploads = true)
{
    std::vector<UsageMinute> minutes;
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    for (int d = 0; d < days; ++d) {
        minutes.push_back({nov1 + d * 1440 + 3 * 60, 500000000, 0});
        minutes.push_back({nov1 + d * 1440 + 12 * 60, 1000000000, 0});
        if (withUploads) minutes.push_back({nov1 + d * 1440 + 20 * 60, 0, 100000000});
    }
    return minutes;
}

TEST(AllowanceMeter, WorkedFiguresOfAChosenDay)
{
    // Seeded with ten whole days, the meter ticks at 11 November 00:00: 11 GB counted.
    AllowanceMeter meter(Plan(100, 1, true, FreeHours{120, 480}));
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    meter.Seed({NovemberHistory(10), {{nov1, nov1 + 10 * 1440}}});
    TickResult r = Tick(At("2026-11-11"), 0, 0, 1000000);
    meter.Apply(r);
    ASSERT_TRUE(r.Allowance);
    const AllowanceFigures &a = *r.Allowance;
    EXPECT_EQ(a.Used, 11000000000);
    EXPECT_EQ(a.Left, 89000000000);
    EXPECT_EQ(a.LevelPercent, 89);
    EXPECT_FALSE(a.Slowed);
    EXPECT_EQ(a.DaysLeft, 20); // 11 to 30 November
    EXPECT_EQ(a.DailyBudget, 89000000000 / 20);
    EXPECT_EQ(a.UsedToday, 0);
    EXPECT_DOUBLE_EQ(a.CycleStart, At("2026-11-01"));
    EXPECT_DOUBLE_EQ(a.CycleEnd, At("2026-12-01"));
    EXPECT_DOUBLE_EQ(a.CountedSince, At("2026-11-01"));
    // 1.1 GB a day: 33 GB by the cycle's end, never out this cycle.
    ASSERT_TRUE(a.Projected);
    EXPECT_NEAR(double(*a.Projected), 33e9, 1.0);
    EXPECT_FALSE(a.RunOutAt);
    // At 1 MB/s the 89 GB last 89,000 s.
    EXPECT_EQ(a.TimeToRunOutSeconds, 89000);

    // Later that day: 2 GB at 12:00 counted, 3 GB at 05:00 not; today's use against the budget.
    TickResult free = Tick(At("2026-11-11", 5), 0, 0, 0);
    meter.Apply(free);
    EXPECT_TRUE(free.Allowance->FreeHours);
    EXPECT_FALSE(free.Allowance->TimeToRunOutSeconds);
    for (int i = 0; i < 3; ++i) {
        TickResult t = Tick(At("2026-11-11", 5, 0, i + 1), 1000000000);
        meter.Apply(t);
    }
    TickResult noon = Tick(At("2026-11-11", 12), 2000000000 / 2);
    meter.Apply(noon);
    TickResult noon2 = Tick(At("2026-11-11", 12, 0, 1), 2000000000 / 2);
    meter.Apply(noon2);
    const AllowanceFigures &b = *noon2.Allowance;
    EXPECT_EQ(b.Used, 13000000000);
    EXPECT_EQ(b.UsedToday, 2000000000);
    EXPECT_EQ(b.DailyBudget, 89000000000 / 20); // fixed for the day: what was left at midnight
}

TEST(AllowanceMeter, RunsOutAndTopUpsEndWithTheCycle)
{
    // 10 GB; 1 GB counted a day: on 6 November at 00:00 the average says 10 November.
    AllowanceMeter meter(Plan(10));
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    std::vector<UsageMinute> history;
    for (int d = 0; d < 5; ++d) history.push_back({nov1 + d * 1440 + 720, 1000000000, 0});
    meter.Seed({history, {{nov1, nov1 + 5 * 1440}}});
    TickResult r = Tick(At("2026-11-06"));
    meter.Apply(r);
    ASSERT_TRUE(r.Allowance->RunOutAt);
    EXPECT_NEAR(*r.Allowance->RunOutAt, At("2026-11-11"), 1e-9);

    // Used up: slowed; a top-up lifts it, and it ends with the cycle.
    TickResult out = Tick(At("2026-11-06", 9), 2000000000);
    meter.Apply(out);
    TickResult out2 = Tick(At("2026-11-06", 9, 0, 1), 2000000000);
    meter.Apply(out2);
    TickResult out3 = Tick(At("2026-11-06", 9, 0, 2), 1000000000);
    meter.Apply(out3);
    EXPECT_TRUE(out3.Allowance->Slowed);
    EXPECT_EQ(out3.Allowance->Left, 0);
    EXPECT_EQ(out3.Allowance->LevelBarWidth(100), 0);
    EXPECT_FALSE(out3.Allowance->TimeToRunOutSeconds);

    const AllowancePlan &saved = meter.AddTopUp(5 * kBytesPerGb, At("2026-11-06", 10));
    EXPECT_EQ(saved.TopUpCycle, D("2026-11-01"));
    EXPECT_EQ(saved.TopUpBytes, 5 * kBytesPerGb);
    TickResult lifted = Tick(At("2026-11-06", 10, 0, 1));
    meter.Apply(lifted);
    EXPECT_FALSE(lifted.Allowance->Slowed);
    EXPECT_EQ(lifted.Allowance->Allowance, 15 * kBytesPerGb);
    EXPECT_EQ(lifted.Allowance->Left, 5 * kBytesPerGb);

    // The billing day's midnight: a new cycle, nothing used, no top-up.
    TickResult before = Tick(At("2026-11-30", 23, 59, 59), 1000);
    meter.Apply(before);
    EXPECT_EQ(before.Allowance->DaysLeft, 1);
    TickResult next = Tick(At("2026-12-01"), 700);
    meter.Apply(next);
    EXPECT_EQ(next.Allowance->Used, 700);
    EXPECT_EQ(next.Allowance->Allowance, 10 * kBytesPerGb);
    EXPECT_EQ(next.Allowance->TopUps, 0);
    EXPECT_EQ(next.Allowance->DaysLeft, 31);
    EXPECT_DOUBLE_EQ(next.Allowance->CountedSince, At("2026-12-01"));
}

TEST(AllowanceMeter, ChangesOfPlanRecountTheMinutesHeld)
{
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    AllowanceMeter meter(Plan(100, 1, true, FreeHours{120, 480}));
    meter.Seed({NovemberHistory(20), {{nov1, nov1 + 20 * 1440}}});
    TickResult r = Tick(At("2026-11-21", 1));
    meter.Apply(r);
    EXPECT_EQ(r.Allowance->Used, 20 * 1100000000LL);

    struct Case {
        AllowancePlan plan;
        std::int64_t used;
    } cases[] = {
        {Plan(100, 1, false, FreeHours{120, 480}), 20 * 1000000000LL},   // uploads do not count
        {Plan(100, 1, true), 20 * 1600000000LL},                         // no free hours
        {Plan(100, 15, true, FreeHours{120, 480}), 6 * 1100000000LL},    // cycle from the 15th
        {Plan(100, 1, true, FreeHours{11 * 60, 13 * 60}), 20 * 600000000LL}, // noon is free
    };
    for (const Case &c : cases) {
        meter.SetPlan(c.plan);
        TickResult t = Tick(At("2026-11-21", 1));
        meter.Apply(t);
        EXPECT_EQ(t.Allowance->Used, c.used);
    }

    // A bucket shows no allowance, but the meter goes on counting for a later change.
    meter.SetPlan(AllowancePlan{});
    TickResult bucket = Tick(At("2026-11-21", 12), 5000);
    meter.Apply(bucket);
    EXPECT_FALSE(bucket.Allowance);
    meter.SetPlan(Plan(100));
    TickResult back = Tick(At("2026-11-21", 12, 0, 1));
    meter.Apply(back);
    EXPECT_EQ(back.Allowance->Used, 20 * 1600000000LL + 5000);
}

// Stopped before the billing day and started after it: the earlier cycle's minutes stay out of the
// new one, which is counted from its first midnight.
TEST(AllowanceMeter, ARestartAcrossTheBillingDayCountsOnlyTheNewCycle)
{
    const std::int64_t nov25 = QDate(1970, 1, 1).daysTo(D("2026-11-25")) * 1440;
    std::vector<UsageMinute> history;
    for (int d = 0; d < 7; ++d) history.push_back({nov25 + d * 1440 + 720, 1000, 1}); // 25 Nov to 1 Dec
    AllowanceMeter meter(Plan(100, 1));
    meter.Seed({history, {{nov25, nov25 + 7 * 1440}}});
    TickResult r = Tick(At("2026-12-02", 9), 50);
    meter.Apply(r);
    EXPECT_EQ(r.Allowance->Used, 1001 + 50);
    EXPECT_EQ(r.Allowance->UsedToday, 50);
    EXPECT_DOUBLE_EQ(r.Allowance->CycleStart, At("2026-12-01"));
    EXPECT_DOUBLE_EQ(r.Allowance->CountedSince, At("2026-12-01"));
    EXPECT_EQ(r.Allowance->DaysLeft, 30);
}

// Uploads count, and only uploads flow, then stop: the time to run out is shown while they flow
// and goes away once the counted rate has fallen to nothing (the upload speed average of the
// window keeps its last value, the rate for the estimate does not).
TEST(AllowanceMeter, TimeToRunOutEndsWhenTrafficStops)
{
    for (bool uploads : {true, false}) {
        SCOPED_TRACE(uploads ? "uploads" : "downloads");
        MonitorState s;
        AllowanceMeter meter(Plan(10));
        const double start = At("2026-11-10", 12);
        TickResult r;
        for (int i = 0; i < 120; ++i) {
            (uploads ? s.Frames.TickUpBytes : s.Frames.TickDownBytes) = 200000;
            r = FapTick(s, start + i / 86400.0);
            meter.Apply(r);
        }
        ASSERT_TRUE(r.Allowance->TimeToRunOutSeconds);
        EXPECT_NEAR(*r.Allowance->TimeToRunOutSeconds, double(r.Allowance->Left) / 200000, 0.01 * *r.Allowance->TimeToRunOutSeconds);
        int silent = 0;
        for (; silent < 600 && r.Allowance->TimeToRunOutSeconds; ++silent) {
            r = FapTick(s, start + (120 + silent) / 86400.0);
            meter.Apply(r);
        }
        EXPECT_FALSE(r.Allowance->TimeToRunOutSeconds) << "still counting down after " << silent << " quiet seconds";
        EXPECT_EQ(r.Rates.UpRateSmoothed, 0);
        EXPECT_EQ(r.Rates.DownRateSmoothed, 0);
    }
}

} // namespace
} // namespace tarnwick::test
