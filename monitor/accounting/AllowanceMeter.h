// The counting of a monthly allowance: the billing cycle's arithmetic, and the meter that adds
// each tick's bytes to the cycle and fills the tick's allowance figures before it is published.
// The meter starts from a seed of what earlier runs of the cycle counted (read from the usage
// history by monitor/history/AllowanceSeeding.h, which the tick's owner calls) and keeps the
// counted minutes of the last month in memory, so a change of the billing day, the free hours
// or the uploads rule is recounted at once. Pure model: the clock is the tick's own.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/core/AllowancePlan.h"

#include <QDate>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

// The billing date of a month: the billing day, or the month's last day for kLastDayOfMonth.
QDate BillingDate(int year, int month, int billingDay);
// The first day of the cycle that holds `day`: the latest billing date not after it.
QDate CycleStartDate(const QDate &day, int billingDay);
// The first day of the next cycle (the billing date of the month after the cycle's start).
QDate NextCycleStartDate(const QDate &cycleStart, int billingDay);
// The calendar day of a date-time value, and the value of a day's midnight.
QDate DayOfDateTime(double dateTime);
double DateTimeOfDay(const QDate &day);

// The bytes of one minute of the history (wall-clock minutes since 1970-01-01 00:00, local), or of
// an hour that stands in for its thinned minutes (Length 60): which of its minutes had the bytes is
// no longer known, so they are shared out evenly over its minutes.
struct UsageMinute {
    std::int64_t Minute = 0;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    std::int32_t Length = 1;
};

// Minutes [From, To) that were counted: the monitor ran through them.
struct HeldMinutes {
    std::int64_t From = 0;
    std::int64_t To = 0;
    bool operator==(const HeldMinutes &) const = default;
};

// What the history knows of the last month: the minutes with traffic, and the minutes it holds at
// all (with or without traffic), both oldest first. The counting of a cycle is known exactly for
// the held minutes; the gaps between them (Tarnwick not running) are not guessed at.
struct AllowanceSeed {
    std::vector<UsageMinute> Minutes;
    std::vector<HeldMinutes> Held;
};

// The bytes of `m` that count against the plan's allowance: downloads, uploads when they count,
// nothing in the free hours (an hour or a day that stands in for its minutes in the share of its
// minutes outside them). The meter counts the totals so; the devices' cycle figures count alike.
std::int64_t AllowanceCountedBytes(const AllowancePlan &plan, const UsageMinute &m);

// How far back the meter needs the history at `now`: the first minute of the day 31 days before
// today (a change of the billing day never moves the cycle's start further back).
std::int64_t AllowanceSeedFrom(double now);

class AllowanceMeter {
public:
    explicit AllowanceMeter(AllowancePlan plan = {});

    // The history before this run; call before the first tick.
    void Seed(AllowanceSeed seed);

    // The tick's owner passes over seconds in which the model is at rest (a fast replay): the
    // minutes between two ticks were counted too, as the history records them.
    void CountPassedOverTicks(bool on) { restBefore_ = on; }

    // Counts the tick's bytes (whatever the plan's kind, so that a change to an allowance has
    // the run's minutes) and, for a monthly allowance, sets r.Allowance.
    void Apply(TickResult &r);

    const AllowancePlan &Plan() const { return plan_; }
    // A new plan (the options dialog): the cycle is counted again from the minutes held. The
    // top-ups are the new plan's.
    void SetPlan(const AllowancePlan &plan);
    // A top-up bought at `now`: added to the current cycle's (the top-ups of an earlier cycle end).
    // Returns the plan to save.
    const AllowancePlan &AddTopUp(std::int64_t bytes, double now);

private:
    void Recount(double now);
    void AddMinute(std::int64_t minute, std::int64_t down, std::int64_t up);
    void Hold(std::int64_t from, std::int64_t to);
    std::int64_t Counted(const UsageMinute &m) const;
    // Minutes of the cycle counted up to `nowMinute` (fractional: the minute in progress counts
    // as far as it got), and the first of them.
    double CountedMinutes(double nowMinute) const;
    AllowanceFigures Compute(const TickResult &r) const;

    AllowancePlan plan_;
    std::vector<UsageMinute> minutes_; // minutes with traffic, oldest first
    std::vector<HeldMinutes> held_;    // minutes counted, oldest first, never touching each other
    bool restBefore_ = false;
    std::optional<std::int64_t> lastMinute_;

    // The cycle the sums belong to, and the sums.
    bool counted_ = false;
    QDate cycleStart_;
    QDate cycleEnd_;
    QDate today_;
    std::int64_t cycleStartMinute_ = 0;
    std::int64_t cycleEndMinute_ = 0;
    std::int64_t todayMinute_ = 0;
    std::int64_t used_ = 0;
    std::int64_t usedToday_ = 0;
};

} // namespace tarnwick
