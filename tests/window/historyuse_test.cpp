// The use a history window shows for a monthly allowance: the free hours and the uploads rule
// applied to minutes where they are kept, to hours and days kept only as totals in proportion to
// their minutes, and the daily budget a day began with.
#include "monitor/history/HistoryStore.h"
#include "monitor/window/HistoryUse.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace tarnwick;

namespace {

const QDate kDay(2026, 3, 10);

// Hour 02:00 and hour 12:00 of kDay, each minute 1000 B down and 100 B up; and one minute ten days
// later, from which the retention is reckoned.
void Write(HistoryStore &store)
{
    std::vector<HistoryRow> rows;
    for (int hour : {2, 12})
        for (int m = 0; m < 60; ++m) {
            HistoryRow r;
            r.Start = r.Last = MinuteOfDay(kDay) + hour * 60 + m;
            r.Down = 1000;
            r.Up = 100;
            r.Seconds = 60;
            rows.push_back(r);
        }
    HistoryRow later;
    later.Start = later.Last = MinuteOfDay(kDay.addDays(10));
    later.Seconds = 60;
    rows.push_back(later);
    ASSERT_TRUE(store.Write(rows)) << store.Error().toStdString();
}

} // namespace

TEST(HistoryUse, FreeHoursAndUploadsAtEveryGrainTheHistoryKeeps)
{
    struct Row {
        const char *name;
        int minuteDays, hourDays; // the retention applied; 0: none
        bool uploadsCount;
        std::int64_t counted;
    };
    // Free 02:30-08:00: half of hour 02:00, 330 of the day's 1440 minutes.
    const Row rows[] = {
        {"minutes: the free half hour left out", 0, 0, false, 30 * 1000 + 60 * 1000},
        {"minutes, uploads counting", 0, 0, true, 30 * 1100 + 60 * 1100},
        // An hour row is split by its minutes in the free hours, not put in or out by its first.
        {"thinned to hours: split in proportion", 1, 0, false, 30 * 1000 + 60 * 1000},
        {"only the day left: its share of counted minutes", 1, 1, false, 120 * 1000 * 1110 / 1440},
    };
    for (const Row &row : rows) {
        QTemporaryDir dir;
        HistoryStore store(dir.filePath("h.db"), true);
        ASSERT_TRUE(store.Ok());
        Write(store);
        if (row.minuteDays) {
            ASSERT_TRUE(store.ApplyRetention(MinuteOfDay(kDay.addDays(10)), {row.minuteDays, row.hourDays ? row.hourDays : 730}));
        }
        const std::int64_t from = MinuteOfDay(kDay), to = MinuteOfDay(kDay.addDays(1));
        EXPECT_EQ(store.Query(from, to, HistoryGrain::Minute).empty(), row.minuteDays > 0) << row.name;
        EXPECT_EQ(store.Query(from, to, HistoryGrain::Hour).empty(), row.hourDays > 0) << row.name;
        AllowancePlan plan;
        plan.Kind = PlanKind::MonthlyAllowance;
        plan.UploadsCount = row.uploadsCount;
        plan.Free = *ParseFreeHours("02:30-08:00");
        const auto use = ReadUse(store, {{MinuteOfDay(kDay), MinuteOfDay(kDay.addDays(1))}, {MinuteOfDay(kDay.addDays(1)), MinuteOfDay(kDay.addDays(2))}}, plan);
        ASSERT_EQ(use.size(), 2u);
        EXPECT_TRUE(use[0].Data) << row.name;
        EXPECT_EQ(use[0].Down, 120000) << row.name;
        EXPECT_EQ(use[0].Up, 12000) << row.name;
        EXPECT_EQ(use[0].Counted, row.counted) << row.name;
        EXPECT_EQ(use[0].NotCounted(), 132000 - row.counted) << row.name;
        EXPECT_FALSE(use[1].Data) << row.name; // a day the history knows nothing of
        EXPECT_EQ(use[1].Counted, 0) << row.name;

        // By hour: known where hours or minutes are kept, not guessed from a day's total.
        const auto hour = ReadUse(store, {{MinuteOfDay(kDay) + 120, MinuteOfDay(kDay) + 180}}, plan);
        EXPECT_EQ(hour[0].Data, row.hourDays == 0) << row.name;
        if (row.hourDays == 0) {
            EXPECT_EQ(hour[0].Counted, (row.uploadsCount ? 1100 : 1000) * 30) << row.name;
        }
    }
}

TEST(HistoryUse, DailyBudgetIsWhatWasLeftOverTheDaysToTheBillingDay)
{
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 30 * kBytesPerGb;
    plan.BillingDay = 15;
    // 15 March to 14 April: 31 days; the 10th of April has 5 days to go.
    EXPECT_EQ(DailyBudgetOf(plan, QDate(2026, 3, 15), 0), 30 * kBytesPerGb / 31);
    EXPECT_EQ(DailyBudgetOf(plan, QDate(2026, 4, 10), 20 * kBytesPerGb), 2 * kBytesPerGb);
    EXPECT_EQ(DailyBudgetOf(plan, QDate(2026, 4, 14), 31 * kBytesPerGb), 0); // used up: nothing left
    // A top-up belongs to its cycle only.
    plan.TopUpCycle = QDate(2026, 3, 15);
    plan.TopUpBytes = 5 * kBytesPerGb;
    EXPECT_EQ(CycleAllowance(plan, QDate(2026, 3, 15)), 35 * kBytesPerGb);
    EXPECT_EQ(CycleAllowance(plan, QDate(2026, 4, 15)), 30 * kBytesPerGb);
}
