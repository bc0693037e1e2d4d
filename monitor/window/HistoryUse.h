// What the history says in a monthly allowance's terms: the use counted against the allowance
// per hour, day or billing cycle, with the free hours and (when they do not count) the uploads
// left out, and the daily budget each day began with. Read from the history's finest rows that
// still hold a period whole; an hour or a day kept only as a total is split by the free hours
// in proportion to its minutes. Pure arithmetic on the store's rows, no Widgets.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/history/HistoryStore.h"

#include <QDate>
#include <cstdint>
#include <vector>

namespace tarnwick {

struct UsePeriod {
    std::int64_t Start = 0;   // first minute of the period
    std::int64_t End = 0;     // first minute after it
    bool Data = false;        // the history holds something of this period
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    std::int64_t Counted = 0; // against the allowance
    std::int64_t NotCounted() const { return Down + Up - Counted; }
};

// A period's bounds.
struct PeriodBounds {
    std::int64_t Start = 0;
    std::int64_t End = 0;
};

// The minute a local calendar day begins at, as the history counts minutes.
std::int64_t MinuteOfDay(const QDate &day);
QDate DayOfMinute(std::int64_t minute);

// The share of the minutes [start, start + length) that lie outside the free hours.
double CountedShare(const FreeHours &free, std::int64_t start, std::int64_t length);

// The use in each of `periods` (consecutive, oldest first) under `plan`. A period finer than what
// the history still keeps of it (an hour of a day kept only as a total) has no data.
std::vector<UsePeriod> ReadUse(HistoryStore &store, const std::vector<PeriodBounds> &periods, const AllowancePlan &plan);

// The allowance of the cycle that began on `cycleStart`: the plan's, plus the top-ups bought in it.
std::int64_t CycleAllowance(const AllowancePlan &plan, const QDate &cycleStart);

// The daily budget that `day` began with: what was left of its cycle's allowance at its midnight
// (`usedBefore` counted in the cycle before it) over the days from it to the cycle's last day.
std::int64_t DailyBudgetOf(const AllowancePlan &plan, const QDate &day, std::int64_t usedBefore);

} // namespace tarnwick
