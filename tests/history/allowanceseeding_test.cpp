// The allowance meter seeded from the usage history: a restart counts the cycle from what the
// history holds (minutes, and hours where the minutes are gone), and over exactly the minutes
// that Tarnwick ran.
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/AllowanceSeeding.h"
#include "monitor/history/HistoryStore.h"
#include "tests/accounting/support/AllowanceTicks.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace tarnwick::test {
namespace {

// A restart: the history of the earlier runs (minutes, and hours where the minutes are gone)
// seeds the meter; the cycle is counted from the first minute the history holds.
TEST(AllowanceMeter, SeedsFromTheHistoryAcrossARestart)
{
    QTemporaryDir dir;
    HistoryStore store(dir.filePath("h.db"), true);
    ASSERT_TRUE(store.Ok());
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    std::vector<HistoryRow> rows;
    for (int d = 3; d < 20; ++d) {
        HistoryRow free{nov1 + d * 1440 + 150};
        free.Down = 500;
        HistoryRow counted{nov1 + d * 1440 + 720};
        counted.Down = 1000;
        counted.Up = 10;
        rows.push_back(free);
        rows.push_back(counted);
    }
    ASSERT_TRUE(store.Write(rows));
    // Minutes older than 10 days before the 20th are gone; their hours stay.
    ASSERT_TRUE(store.ApplyRetention(nov1 + 20 * 1440, {10, 730}));

    const AllowanceSeed seed = ReadAllowanceSeed(store, nov1 - 31 * 1440);
    ASSERT_FALSE(seed.Held.empty());
    EXPECT_EQ(seed.Held.front().From, nov1 + 3 * 1440 + 120); // the first hour held
    AllowanceMeter meter(Plan(100, 1, true, FreeHours{120, 180}));
    meter.Seed(seed);
    TickResult r = Tick(At("2026-11-21", 8));
    meter.Apply(r);
    EXPECT_EQ(r.Allowance->Used, 17 * 1010);
    EXPECT_DOUBLE_EQ(r.Allowance->CountedSince, DateTimeOfMinute(nov1 + 3 * 1440 + 120));
}

// Hours that stand in for thinned minutes are split by the free hours in proportion to their
// minutes: with traffic spread evenly over each hour, the thinned history counts what the
// minutes counted, whichever minute of an hour the free hours begin or end at.
TEST(AllowanceMeter, ThinnedHoursAreSplitByTheFreeHours)
{
    const std::int64_t nov1 = QDate(1970, 1, 1).daysTo(D("2026-11-01")) * 1440;
    std::vector<HistoryRow> rows;
    for (std::int64_t m = nov1; m < nov1 + 3 * 1440; ++m) {
        HistoryRow row{m};
        row.Seconds = 60;
        row.Down = 6000;
        row.Up = 60;
        rows.push_back(row);
    }
    const FreeHours windows[] = {FreeHours{150, 420}, FreeHours{23 * 60 + 10, 6 * 60 + 50}, FreeHours{120, 480}};
    for (const FreeHours &free : windows) {
        SCOPED_TRACE(FreeHoursText(free).toStdString());
        std::int64_t used[2];
        for (int thinned = 0; thinned < 2; ++thinned) {
            QTemporaryDir dir;
            HistoryStore store(dir.filePath("h.db"), true);
            ASSERT_TRUE(store.Write(rows));
            if (thinned) { // every minute thinned
                ASSERT_TRUE(store.ApplyRetention(nov1 + 4 * 1440, {1, 730}));
            }
            AllowanceMeter meter(Plan(100, 1, true, free));
            meter.Seed(ReadAllowanceSeed(store, nov1 - 31 * 1440));
            TickResult r = Tick(At("2026-11-04", 12));
            meter.Apply(r);
            used[thinned] = r.Allowance->Used;
            EXPECT_NEAR(r.Allowance->CountedMinutes, 3 * 1440, 1e-6);
        }
        EXPECT_EQ(used[1], used[0]);
        EXPECT_EQ(used[0], 3 * std::int64_t(1440 - free.MinutesPerDay()) * 6060);
    }
}
// The cycle is counted over exactly the minutes Tarnwick ran: a folder with an older run (before
// the cycle) and a pause gives the figures of a fresh folder that saw the same minutes, and a
// pause inside the cycle is left out of the average, not spread over it.
TEST(AllowanceMeter, CountsTheCycleOverTheMinutesHeldWithTheirGaps)
{
    constexpr std::int32_t kPerMinute = 150000; // bytes a minute while running, from 00:00 to 12:00
    struct Run {
        const char *day;
        int days;
    };
    struct Case {
        const char *name;
        std::vector<Run> before; // runs already in the history
        std::vector<Run> fresh;  // the same minutes of the cycle, seen by a fresh folder's meter
    } cases[] = {
        {"a January run, then 15 March", {{"2026-01-10", 3}, {"2026-03-15", 1}}, {{"2026-03-15", 1}}},
        {"a run across the billing day", {{"2026-02-27", 5}, {"2026-03-15", 1}}, {{"2026-03-01", 3}, {"2026-03-15", 1}}},
        {"a pause inside the cycle", {{"2026-03-02", 2}, {"2026-03-15", 1}}, {{"2026-03-02", 2}, {"2026-03-15", 1}}},
    };
    const double now = At("2026-03-16", 12);
    auto runMinutes = [](const std::vector<Run> &runs, std::int64_t until) {
        std::vector<std::int64_t> minutes;
        for (const Run &run : runs)
            for (std::int64_t m = MinuteOf(run.day); m < MinuteOf(run.day) + run.days * 1440 && m < until; ++m)
                minutes.push_back(m);
        return minutes;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The folder's history as the recorder leaves it (every minute of a run has its row, with
        // traffic in the mornings), then this run: 16 March from 00:00 to 12:00.
        QTemporaryDir dir;
        HistoryStore store(dir.filePath("h.db"), true);
        ASSERT_TRUE(store.Ok());
        std::vector<HistoryRow> rows;
        for (std::int64_t m : runMinutes(c.before, MinuteOf("2026-03-16"))) {
            HistoryRow row{m};
            row.Seconds = 60;
            row.Down = (m % 1440) < 720 ? kPerMinute : 0;
            rows.push_back(row);
        }
        ASSERT_TRUE(store.Write(rows));
        AllowanceMeter withHistory(Plan(10, 1));
        withHistory.Seed(ReadAllowanceSeed(store, AllowanceSeedFrom(At("2026-03-16"))));

        // A fresh folder's meter that ran through the same minutes of the cycle.
        AllowanceMeter fresh(Plan(10, 1));
        std::vector<std::int64_t> seen = runMinutes(c.fresh, MinuteOf("2026-03-16"));
        for (std::int64_t m = MinuteOf("2026-03-16"); m < MinuteOf("2026-03-16", 12); ++m) seen.push_back(m);
        for (std::int64_t m : seen) {
            TickResult t = Tick(DateTimeOfMinute(m), (m % 1440) < 720 ? kPerMinute : 0);
            if (m >= MinuteOf("2026-03-16")) withHistory.Apply(t);
            fresh.Apply(t);
        }
        TickResult a = Tick(now), b = Tick(now);
        withHistory.Apply(a);
        fresh.Apply(b);
        const AllowanceFigures &h = *a.Allowance, &f = *b.Allowance;
        EXPECT_EQ(h.Used, f.Used);
        EXPECT_DOUBLE_EQ(h.CountedSince, f.CountedSince);
        EXPECT_NEAR(h.CountedMinutes, f.CountedMinutes, 1e-6);
        ASSERT_TRUE(h.Projected && f.Projected);
        EXPECT_EQ(*h.Projected, *f.Projected);
        EXPECT_EQ(h.RunOutAt.has_value(), f.RunOutAt.has_value());
        if (h.RunOutAt) {
            EXPECT_NEAR(*h.RunOutAt, *f.RunOutAt, 1e-9);
        }

        // The average is over the counted minutes only.
        const double remaining = (At("2026-04-01") - now) * 1440;
        EXPECT_NEAR(double(*f.Projected), f.Used + double(f.Used) / f.CountedMinutes * remaining, 1.0);
    }
    // The first case in figures: counted since 15 March, one and a half days counted.
    AllowanceMeter fresh(Plan(10, 1));
    for (std::int64_t m = MinuteOf("2026-03-15"); m < MinuteOf("2026-03-16", 12); ++m) {
        TickResult t = Tick(DateTimeOfMinute(m), (m % 1440) < 720 ? kPerMinute : 0);
        fresh.Apply(t);
    }
    TickResult t = Tick(now);
    fresh.Apply(t);
    EXPECT_DOUBLE_EQ(t.Allowance->CountedSince, At("2026-03-15"));
    EXPECT_NEAR(t.Allowance->CountedMinutes, 1.5 * 1440, 1e-6);
}

} // namespace
} // namespace tarnwick::test
