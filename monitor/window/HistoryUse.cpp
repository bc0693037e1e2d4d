#include "monitor/window/HistoryUse.h"

#include "monitor/accounting/AllowanceMeter.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tarnwick {

namespace {

constexpr std::int64_t kDay = 1440;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Rows of one grain keyed by their start.
std::map<std::int64_t, HistoryRow> ByStart(const std::vector<HistoryRow> &rows)
{
    std::map<std::int64_t, HistoryRow> out;
    for (const HistoryRow &r : rows) out.emplace(r.Start, r);
    return out;
}

// Whether the finer rows inside [start, end) add up to the coarser row: then nothing of it
// has been thinned away and they can be used instead of it.
bool Whole(const std::map<std::int64_t, HistoryRow> &finer, std::int64_t start, std::int64_t end, const HistoryRow &row)
{
    std::int64_t down = 0, up = 0, seconds = 0;
    for (auto it = finer.lower_bound(start); it != finer.end() && it->first < end; ++it) {
        down += it->second.Down;
        up += it->second.Up;
        seconds += it->second.Seconds;
    }
    return down == row.Down && up == row.Up && seconds == row.Seconds;
}

} // namespace

std::int64_t MinuteOfDay(const QDate &day) { return QDate(1970, 1, 1).daysTo(day) * kDay; }

QDate DayOfMinute(std::int64_t minute) { return QDate(1970, 1, 1).addDays(FloorDiv(minute, kDay)); }

double CountedShare(const FreeHours &free, std::int64_t start, std::int64_t length)
{
    if (length <= 0) return 0.0;
    if (!free.Any()) return 1.0;
    std::int64_t counted = 0;
    if (length % kDay == 0 && start % kDay == 0)
        return double(kDay - free.MinutesPerDay()) / double(kDay);
    for (std::int64_t m = start; m < start + length; ++m) {
        const std::int64_t ofDay = m - FloorDiv(m, kDay) * kDay;
        if (!free.Contains(static_cast<int>(ofDay))) ++counted;
    }
    return double(counted) / double(length);
}

std::vector<UsePeriod> ReadUse(HistoryStore &store, const std::vector<PeriodBounds> &periods, const AllowancePlan &plan)
{
    std::vector<UsePeriod> out;
    out.reserve(periods.size());
    for (const PeriodBounds &p : periods) out.push_back({p.Start, p.End});
    if (periods.empty() || !store.Ok()) return out;
    // Whole days, so that a day's hours and minutes can be checked against its total.
    const std::int64_t from = FloorDiv(periods.front().Start, kDay) * kDay;
    const std::int64_t to = FloorDiv(periods.back().End + kDay - 1, kDay) * kDay;

    const auto days = ByStart(store.Query(from, to, HistoryGrain::Day));
    const auto hours = ByStart(store.Query(from, to, HistoryGrain::Hour));
    const auto minutes = ByStart(store.Query(from, to, HistoryGrain::Minute));

    // The pieces of the history, each as fine as it is still kept whole.
    struct Piece {
        std::int64_t Start, Length;
        const HistoryRow *Row;
    };
    std::vector<Piece> pieces;
    for (const auto &[dayStart, day] : days) {
        if (!Whole(hours, dayStart, dayStart + kDay, day)) {
            pieces.push_back({dayStart, kDay, &day});
            continue;
        }
        for (auto h = hours.lower_bound(dayStart); h != hours.end() && h->first < dayStart + kDay; ++h) {
            if (!Whole(minutes, h->first, h->first + 60, h->second)) {
                pieces.push_back({h->first, 60, &h->second});
                continue;
            }
            for (auto m = minutes.lower_bound(h->first); m != minutes.end() && m->first < h->first + 60; ++m)
                pieces.push_back({m->first, 1, &m->second});
        }
    }

    std::size_t i = 0;
    for (const Piece &piece : pieces) {
        while (i < out.size() && out[i].End <= piece.Start) ++i;
        if (i == out.size()) break;
        // A piece that does not fit in one period (a day's total asked for by hour) cannot be
        // placed: which hours had its bytes is no longer known.
        if (piece.Start < out[i].Start || piece.Start + piece.Length > out[i].End) continue;
        UsePeriod &u = out[i];
        u.Data = true;
        u.Down += piece.Row->Down;
        u.Up += piece.Row->Up;
        const double bytes = double(piece.Row->Down + (plan.UploadsCount ? piece.Row->Up : 0));
        u.Counted += std::llround(bytes * CountedShare(plan.Free, piece.Start, piece.Length));
    }
    return out;
}

std::int64_t CycleAllowance(const AllowancePlan &plan, const QDate &cycleStart)
{
    return plan.AllowanceBytes + (plan.TopUpCycle.isValid() && plan.TopUpCycle == cycleStart ? plan.TopUpBytes : 0);
}

std::int64_t DailyBudgetOf(const AllowancePlan &plan, const QDate &day, std::int64_t usedBefore)
{
    const QDate start = CycleStartDate(day, plan.BillingDay);
    const QDate end = NextCycleStartDate(start, plan.BillingDay);
    const std::int64_t daysLeft = std::max<std::int64_t>(1, day.daysTo(end));
    return std::max<std::int64_t>(0, CycleAllowance(plan, start) - usedBefore) / daysLeft;
}

} // namespace tarnwick
