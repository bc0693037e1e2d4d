/*
 * Keeps a running count of the traffic in the current billing cycle and turns it into allowance
 * figures at each tick. Seed and SetPlan replace the inputs and clear counted_, so the next Apply
 * rebuilds the totals from the held minutes; after that it adds each tick's bytes until the day
 * changes. Compute reads those totals together with the plan and the tick, and stores nothing
 * itself. Held minutes count from 1970 on local dates, while date-times are day counts from 30
 * December 1899. The held minutes must stay sorted, because they are found by binary search.
 */
#include "monitor/history/AllowanceMeter.h"

#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
constexpr int kSeedDays = 31;

std::int64_t FirstMinuteOf(const QDate &day)
{
    return QDate(1970, 1, 1).daysTo(day) * kMinutesPerDay;
}

int MinuteOfDay(std::int64_t minute)
{
    // The remainder of a negative number is negative in C++, so a day is added before the second
    // remainder: minute -1 gives 1439, not -1.
    return static_cast<int>(((minute % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay);
}

} // namespace

QDate BillingDate(int year, int month, int billingDay)
{
    const QDate first(year, month, 1);
    if (billingDay == kLastDayOfMonth) return QDate(year, month, first.daysInMonth());
    // A billing day the month lacks falls on its last day: 31 in April gives 30 April.
    return QDate(year, month, std::clamp(billingDay, 1, first.daysInMonth()));
}

QDate CycleStartDate(const QDate &day, int billingDay)
{
    const QDate thisMonth = BillingDate(day.year(), day.month(), billingDay);
    // With billing day 15, 10 March lies before 15 March, so its cycle began on 15 February.
    if (thisMonth <= day) return thisMonth;
    const QDate previous = day.addMonths(-1);
    return BillingDate(previous.year(), previous.month(), billingDay);
}

QDate NextCycleStartDate(const QDate &cycleStart, int billingDay)
{
    const QDate next = cycleStart.addMonths(1);
    // The day is derived again from billingDay rather than carried over, so a short month does not
    // shift later cycles: with billing day 31, 28 February leads to 31 March, not 28 March.
    return BillingDate(next.year(), next.month(), billingDay);
}

QDate DayOfDateTime(double dateTime)
{
    // Rounds down, so the time of day drops out: 25569.75 gives 1 January 1970.
    return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(dateTime)));
}

double DateTimeOfDay(const QDate &day)
{
    return static_cast<double>(QDate(1899, 12, 30).daysTo(day));
}

std::int64_t AllowanceSeedFrom(double now)
{
    return FirstMinuteOf(DayOfDateTime(now).addDays(-kSeedDays));
}

AllowanceSeed ReadAllowanceSeed(HistoryStore &store, std::int64_t fromMinute)
{
    AllowanceSeed seed;
    std::vector<HistoryRow> minutes = store.Query(fromMinute, std::nullopt, HistoryGrain::Minute);
    // Before the oldest minute row the hours stand in for their minutes.
    std::optional<std::int64_t> hoursTo;
    if (!minutes.empty()) hoursTo = PeriodStart(minutes.front().Start, HistoryGrain::Hour);
    std::vector<HistoryRow> hours;
    if (!hoursTo || *hoursTo > fromMinute) hours = store.Query(fromMinute, hoursTo, HistoryGrain::Hour);

    for (const std::vector<HistoryRow> *rows : {&hours, &minutes}) {
        for (const HistoryRow &row : *rows) {
            // The hours are walked first, so this takes the earliest row. A row without traffic
            // also sets it, since it still shows that counting ran.
            if (!seed.CountedSince) seed.CountedSince = std::max(row.Start, fromMinute);
            if (row.Down != 0 || row.Up != 0) seed.Minutes.push_back({row.Start, row.Down, row.Up});
        }
    }
    // History older than the seed's start: the counting is known from the start on.
    if (const auto span = store.Span(); span && span->first < fromMinute) seed.CountedSince = fromMinute;
    return seed;
}

AllowanceSeed LoadAllowanceSeed(double now, const QString &dataFolder)
{
    const QString path = HistoryDatabasePath(dataFolder);
    if (!QFileInfo::exists(path)) return {};
    HistoryStore store(path, false);
    if (!store.Ok()) return {};
    return ReadAllowanceSeed(store, AllowanceSeedFrom(now));
}

AllowanceMeter::AllowanceMeter(AllowancePlan plan)
    : plan_(std::move(plan))
{
}

void AllowanceMeter::Seed(AllowanceSeed seed)
{
    minutes_ = std::move(seed.Minutes);
    std::stable_sort(minutes_.begin(), minutes_.end(),
                     [](const UsageMinute &a, const UsageMinute &b) { return a.Minute < b.Minute; });
    countedSince_ = seed.CountedSince;
    counted_ = false;
}

void AllowanceMeter::SetPlan(const AllowancePlan &plan)
{
    plan_ = plan;
    counted_ = false; // recounted at the next tick
}

const AllowancePlan &AllowanceMeter::AddTopUp(std::int64_t bytes, double now)
{
    // Top-ups belong to one cycle: the first one in a new cycle discards the earlier sum. The
    // totals need no recount, as only the allowance grows; a negative amount adds nothing.
    const QDate cycle = CycleStartDate(DayOfDateTime(now), plan_.BillingDay);
    if (plan_.TopUpCycle != cycle) {
        plan_.TopUpCycle = cycle;
        plan_.TopUpBytes = 0;
    }
    plan_.TopUpBytes += std::max<std::int64_t>(0, bytes);
    return plan_;
}

std::int64_t AllowanceMeter::Counted(std::int64_t minute, std::int64_t down, std::int64_t up) const
{
    // Free hours are judged by the row's first minute, so an hour row from the seed is free or
    // counted as a whole.
    if (plan_.Free.Contains(MinuteOfDay(minute))) return 0;
    return down + (plan_.UploadsCount ? up : 0);
}

void AllowanceMeter::AddMinute(std::int64_t minute, std::int64_t down, std::int64_t up)
{
    if (down == 0 && up == 0) return;
    // Ticks within the same minute usually end here, without a search.
    if (!minutes_.empty() && minutes_.back().Minute == minute) {
        minutes_.back().Down += down;
        minutes_.back().Up += up;
        return;
    }
    // A clock set back lands before the last minute held.
    auto at = std::lower_bound(minutes_.begin(), minutes_.end(), minute,
                               [](const UsageMinute &m, std::int64_t v) { return m.Minute < v; });
    if (at != minutes_.end() && at->Minute == minute) {
        at->Down += down;
        at->Up += up;
    } else {
        minutes_.insert(at, UsageMinute{minute, down, up});
    }
}

void AllowanceMeter::Recount(double now)
{
    today_ = DayOfDateTime(now);
    cycleStart_ = CycleStartDate(today_, plan_.BillingDay);
    cycleEnd_ = NextCycleStartDate(cycleStart_, plan_.BillingDay);
    cycleStartMinute_ = FirstMinuteOf(cycleStart_);
    cycleEndMinute_ = FirstMinuteOf(cycleEnd_);
    todayMinute_ = FirstMinuteOf(today_);

    // Nothing older than the seed's reach is ever asked for again.
    const std::int64_t keepFrom = AllowanceSeedFrom(now);
    // A cycle is at most 31 days long, so the 31 days kept reach back to its start whatever the
    // billing day.
    const auto keep = std::lower_bound(minutes_.begin(), minutes_.end(), keepFrom,
                                       [](const UsageMinute &m, std::int64_t v) { return m.Minute < v; });
    minutes_.erase(minutes_.begin(), keep);

    used_ = 0;
    usedToday_ = 0;
    for (const UsageMinute &m : minutes_) {
        // Minutes past the cycle's end can be held after the clock was set back; they stay in the
        // list but out of the totals.
        if (m.Minute < cycleStartMinute_ || m.Minute >= cycleEndMinute_) continue;
        const std::int64_t c = Counted(m.Minute, m.Down, m.Up);
        used_ += c;
        if (m.Minute >= todayMinute_ && m.Minute < todayMinute_ + kMinutesPerDay) usedToday_ += c;
    }
    counted_ = true;
}

void AllowanceMeter::Apply(TickResult &r)
{
    const std::int64_t minute = MinuteOfDateTime(r.Now);
    if (!countedSince_) countedSince_ = minute;
    // Must come before AddMinute: a recount afterwards would already include this tick's bytes,
    // and they would then be added a second time below.
    if (!counted_ || DayOfDateTime(r.Now) != today_) Recount(r.Now);

    const std::int64_t down = std::max<std::int32_t>(0, r.TickDownBytes);
    const std::int64_t up = std::max<std::int32_t>(0, r.TickUpBytes);
    AddMinute(minute, down, up);
    if (minute >= cycleStartMinute_ && minute < cycleEndMinute_) {
        const std::int64_t c = Counted(minute, down, up);
        used_ += c;
        if (minute >= todayMinute_) usedToday_ += c;
    }

    // The minutes are counted under other plans too, so a switch to a monthly allowance finds them
    // in place.
    if (plan_.Kind == PlanKind::MonthlyAllowance)
        r.Allowance = Compute(r);
    else
        r.Allowance.reset();
}

AllowanceFigures AllowanceMeter::Compute(const TickResult &r) const
{
    AllowanceFigures f;
    f.CycleStart = DateTimeOfDay(cycleStart_);
    f.CycleEnd = DateTimeOfDay(cycleEnd_);
    // Usage is averaged from here, so days of the cycle before counting began do not dilute the
    // daily rate.
    f.CountedSince = std::max(f.CycleStart, countedSince_ ? DateTimeOfMinute(*countedSince_) : r.Now);

    f.TopUps = plan_.TopUpCycle == cycleStart_ ? plan_.TopUpBytes : 0;
    f.Allowance = plan_.AllowanceBytes + f.TopUps;
    f.Used = used_;
    f.Left = std::max<std::int64_t>(0, f.Allowance - f.Used);
    f.Slowed = f.Allowance > 0 && f.Used >= f.Allowance;
    f.FreeHours = plan_.Free.Contains(MinuteOfDay(MinuteOfDateTime(r.Now)));

    f.DaysLeft = static_cast<std::int32_t>(std::max<qint64>(1, today_.daysTo(cycleEnd_)));
    // Today's use is left out, so the budget holds still during the day. With 30 GB allowed, 12 GB
    // used, 2 GB of it today, and 10 days left including today, it is (30 - 10) / 10 = 2 GB.
    const std::int64_t leftAtMidnight = std::max<std::int64_t>(0, f.Allowance - (used_ - usedToday_));
    f.DailyBudget = leftAtMidnight / f.DaysLeft;
    f.UsedToday = usedToday_;

    const double elapsedDays = r.Now - f.CountedSince;
    // Under an hour of counting is too little to project from. With 10 GB used in 5 days and 25 to
    // go, the projection is 10 + 2 * 25 = 60 GB; a 40 GB allowance would run out in 15 days.
    if (elapsedDays >= 1.0 / 24.0) {
        const double perDay = double(f.Used) / elapsedDays;
        const double remainingDays = std::max(0.0, f.CycleEnd - r.Now);
        f.Projected = f.Used + static_cast<std::int64_t>(std::llround(perDay * remainingDays));
        if (perDay > 0 && !f.Slowed && f.Allowance > 0) {
            const double at = r.Now + double(f.Left) / perDay;
            if (at < f.CycleEnd) f.RunOutAt = at;
        }
    }

    const double rate = double(std::max<std::int32_t>(0, r.DownRateSmoothed))
                      + (plan_.UploadsCount ? std::max(0.0, double(r.UpSpeedAvg)) : 0.0);
    if (!f.FreeHours && !f.Slowed && f.Allowance > 0 && rate > 0) {
        const double seconds = std::ceil(double(f.Left) / rate);
        // Capped before the cast, because converting a double beyond the integer's range is
        // undefined; a tiny rate can produce one.
        f.TimeToRunOutSeconds = static_cast<std::int32_t>(std::min(seconds, double(std::numeric_limits<std::int32_t>::max())));
    }

    if (f.Allowance > 0) {
        f.LevelFraction = double(f.Left) / double(f.Allowance);
        // Rounded down, so 100 appears only while nothing has been used: 99.9 shows as 99.
        f.LevelPercent = static_cast<std::int32_t>(std::floor(f.LevelFraction * 100.0));
    }
    return f;
}

} // namespace tarnwick
