/*
 * Counts a billing cycle's bytes minute by minute and turns the sums into the figures shown for a
 * monthly allowance. Seed loads the earlier minutes, and each Apply recounts the cycle if the day,
 * plan or seed changed, marks the tick's minute as held, adds its bytes to the minute list and the
 * running sums, then has Compute derive the figures. Both lists stay sorted by time because the
 * binary searches depend on it. Bytes are stored raw, so a changed plan can be applied to minutes
 * already counted.
 */
#include "monitor/accounting/AllowanceMeter.h"

#include "monitor/core/Formats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// The longest cycle has 31 days, so its start lies at most 30 days before today, whatever the
// billing day.
constexpr int kSeedDays = 31;

std::int64_t FirstMinuteOf(const QDate &day)
{
    return QDate(1970, 1, 1).daysTo(day) * kMinutesPerDay;
}

int MinuteOfDay(std::int64_t minute)
{
    // The second modulo brings minutes before 1970 into range: minute -1 gives 1439, not -1.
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
    if (thisMonth <= day) return thisMonth;
    // Only the year and month of this date are used. For 15 March with billing day 31, 31 March is
    // still ahead, so the cycle began on the last day of February.
    const QDate previous = day.addMonths(-1);
    return BillingDate(previous.year(), previous.month(), billingDay);
}

QDate NextCycleStartDate(const QDate &cycleStart, int billingDay)
{
    const QDate next = cycleStart.addMonths(1);
    // The billing day is applied afresh instead of keeping the start's own day: after 28 February,
    // billing day 31 gives 31 March, not 28 March.
    return BillingDate(next.year(), next.month(), billingDay);
}

QDate DayOfDateTime(double dateTime)
{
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

AllowanceMeter::AllowanceMeter(AllowancePlan plan)
    : plan_(std::move(plan))
{
}

void AllowanceMeter::Seed(AllowanceSeed seed)
{
    minutes_ = std::move(seed.Minutes);
    std::stable_sort(minutes_.begin(), minutes_.end(),
                     [](const UsageMinute &a, const UsageMinute &b) { return a.Minute < b.Minute; });
    held_.clear();
    // Hold joins spans that touch or overlap, so the seed's spans need not be disjoint.
    for (const HeldMinutes &h : seed.Held) Hold(h.From, h.To);
    // Without a previous minute, the gap between the seed and the first tick is not taken for
    // resting time.
    lastMinute_.reset();
    counted_ = false;
}

void AllowanceMeter::SetPlan(const AllowancePlan &plan)
{
    plan_ = plan;
    counted_ = false; // recounted at the next tick
}

const AllowancePlan &AllowanceMeter::AddTopUp(std::int64_t bytes, double now)
{
    const QDate cycle = CycleStartDate(DayOfDateTime(now), plan_.BillingDay);
    // Top-ups are not part of the used sums, so no recount is needed; Compute reads them from the
    // plan.
    if (plan_.TopUpCycle != cycle) {
        plan_.TopUpCycle = cycle;
        plan_.TopUpBytes = 0;
    }
    plan_.TopUpBytes += std::max<std::int64_t>(0, bytes);
    return plan_;
}

std::int64_t AllowanceCountedBytes(const AllowancePlan &plan, const UsageMinute &m)
{
    const std::int64_t bytes = m.Down + (plan.UploadsCount ? m.Up : 0);
    if (!plan.Free.Any()) return bytes;
    if (m.Length <= 1) return plan.Free.Contains(MinuteOfDay(m.Minute)) ? 0 : bytes;
    // An hour in place of its minutes: its bytes counted in the share of its minutes that lie
    // outside the free hours (exact when the free hours begin and end on the hour).
    int counted = 0;
    for (int i = 0; i < m.Length; ++i)
        if (!plan.Free.Contains(MinuteOfDay(m.Minute + i))) ++counted;
    // Dividing first keeps the product small, and the remainder term restores what the division
    // dropped. 1000 bytes over 60 minutes with 45 counted: 16 * 45 + 40 * 45 / 60 = 750.
    return bytes / m.Length * counted + bytes % m.Length * counted / m.Length;
}

std::int64_t AllowanceMeter::Counted(const UsageMinute &m) const
{
    return AllowanceCountedBytes(plan_, m);
}

void AllowanceMeter::Hold(std::int64_t from, std::int64_t to)
{
    if (to <= from) return;
    // The strict comparison lets touching spans join: [10, 11) followed by [11, 12) becomes [10,
    // 12).
    if (held_.empty() || held_.back().To < from) {
        held_.push_back({from, to});
        return;
    }
    if (held_.back().From <= from) {
        held_.back().To = std::max(held_.back().To, to);
        return;
    }
    // Earlier than the last span (a clock set back): merged into place.
    auto at = std::lower_bound(held_.begin(), held_.end(), from,
                               [](const HeldMinutes &h, std::int64_t v) { return h.To < v; });
    // Takes in each span that overlaps or touches the new one. With [0, 5) and [20, 30) held,
    // adding [5, 20) leaves the single span [0, 30).
    auto end = at;
    HeldMinutes merged{from, to};
    while (end != held_.end() && end->From <= merged.To) {
        merged.From = std::min(merged.From, end->From);
        merged.To = std::max(merged.To, end->To);
        ++end;
    }
    at = held_.erase(at, end);
    held_.insert(at, merged);
}

double AllowanceMeter::CountedMinutes(double nowMinute) const
{
    double total = 0;
    for (const HeldMinutes &h : held_) {
        const double from = std::max<double>(double(h.From), double(cycleStartMinute_));
        // The current minute is held whole, but counts only up to now; spans ahead of a clock set
        // back add nothing.
        const double to = std::min<double>(double(h.To), nowMinute);
        if (to > from) total += to - from;
    }
    return total;
}

void AllowanceMeter::AddMinute(std::int64_t minute, std::int64_t down, std::int64_t up)
{
    // Idle minutes are recorded by Hold alone.
    if (down == 0 && up == 0) return;
    if (!minutes_.empty() && minutes_.back().Minute == minute && minutes_.back().Length == 1) {
        minutes_.back().Down += down;
        minutes_.back().Up += up;
        return;
    }
    // A clock set back lands before the last minute held.
    auto at = std::lower_bound(minutes_.begin(), minutes_.end(), minute,
                               [](const UsageMinute &m, std::int64_t v) { return m.Minute < v; });
    if (at != minutes_.end() && at->Minute == minute && at->Length == 1) {
        at->Down += down;
        at->Up += up;
    } else {
        // An hour entry starting at the same minute stays separate; the new entry goes before it,
        // where the next search finds it.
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
    const auto keep = std::lower_bound(minutes_.begin(), minutes_.end(), keepFrom,
                                       [](const UsageMinute &m, std::int64_t v) { return m.Minute < v; });
    minutes_.erase(minutes_.begin(), keep);
    const auto keepHeld = std::lower_bound(held_.begin(), held_.end(), keepFrom,
                                           [](const HeldMinutes &h, std::int64_t v) { return h.To <= v; });
    held_.erase(held_.begin(), keepHeld);

    used_ = 0;
    usedToday_ = 0;
    for (const UsageMinute &m : minutes_) {
        // An entry belongs to the cycle and day of its first minute. The upper bounds leave out
        // later minutes after the clock was set back.
        if (m.Minute < cycleStartMinute_ || m.Minute >= cycleEndMinute_) continue;
        const std::int64_t c = Counted(m);
        used_ += c;
        if (m.Minute >= todayMinute_ && m.Minute < todayMinute_ + kMinutesPerDay) usedToday_ += c;
    }
    counted_ = true;
}

void AllowanceMeter::Apply(TickResult &r)
{
    const std::int64_t minute = MinuteOfDateTime(r.Now);
    // Cycles begin at midnight, so the day check also catches a new cycle. This must precede
    // AddMinute, or the recount would include this tick's bytes and the sums below would add them
    // again.
    if (!counted_ || DayOfDateTime(r.Now) != today_) Recount(r.Now);

    // The minutes passed over since the previous tick were counted as resting ones, as the
    // history records them (of a silence longer than a day, its last day).
    if (restBefore_ && lastMinute_ && minute > *lastMinute_ + 1)
        Hold(std::max(*lastMinute_ + 1, minute - kMinutesPerDay), minute);
    Hold(minute, minute + 1);
    lastMinute_ = minute;

    const std::int64_t down = std::max<std::int64_t>(0, r.Frames.TickDownBytes);
    const std::int64_t up = std::max<std::int64_t>(0, r.Frames.TickUpBytes);
    AddMinute(minute, down, up);
    if (minute >= cycleStartMinute_ && minute < cycleEndMinute_) {
        // Counted by the same rule as in Recount, so the running sums match a fresh count.
        const std::int64_t c = Counted(UsageMinute{minute, down, up, 1});
        used_ += c;
        if (minute >= todayMinute_) usedToday_ += c;
    }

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
    // The first held minute of the cycle; the run's own minute is always held.
    f.CountedSince = r.Now;
    const auto first = std::lower_bound(held_.begin(), held_.end(), cycleStartMinute_,
                                        [](const HeldMinutes &h, std::int64_t v) { return h.To <= v; });
    // A span that began before the cycle is cut to the cycle's start.
    if (first != held_.end()) f.CountedSince = std::min(r.Now, DateTimeOfMinute(std::max(first->From, cycleStartMinute_)));
    const double nowMinute = (r.Now - DateTimeOfMinute(0)) * double(kMinutesPerDay);
    f.CountedMinutes = CountedMinutes(nowMinute);

    f.TopUps = plan_.TopUpCycle == cycleStart_ ? plan_.TopUpBytes : 0;
    f.Allowance = plan_.AllowanceBytes + f.TopUps;
    f.Used = used_;
    f.Left = std::max<std::int64_t>(0, f.Allowance - f.Used);
    f.Slowed = f.Allowance > 0 && f.Used >= f.Allowance;
    f.FreeHours = plan_.Free.Contains(MinuteOfDay(MinuteOfDateTime(r.Now)));

    // The minimum of 1 also protects the division below. On 10 June with the cycle ending at 1
    // July, 21 days are left.
    f.DaysLeft = static_cast<std::int32_t>(std::max<qint64>(1, today_.daysTo(cycleEnd_)));
    // Today's use is taken back out, so the budget holds steady through the day. Allowance 300,
    // used 120, of it 20 today: 200 is spread over the days left.
    const std::int64_t leftAtMidnight = std::max<std::int64_t>(0, f.Allowance - (used_ - usedToday_));
    f.DailyBudget = leftAtMidnight / f.DaysLeft;
    f.UsedToday = usedToday_;

    const double elapsedDays = f.CountedMinutes / double(kMinutesPerDay);
    if (f.CountedMinutes >= 60.0) {
        const double perDay = double(f.Used) / elapsedDays;
        const double remainingDays = std::max(0.0, f.CycleEnd - r.Now);
        // Used 600 over 2880 counted minutes is 300 a day; with 10 days to go, 3600 is projected.
        f.Projected = f.Used + static_cast<std::int64_t>(std::llround(perDay * remainingDays));
        if (perDay > 0 && !f.Slowed && f.Allowance > 0) {
            const double at = r.Now + double(f.Left) / perDay;
            if (at < f.CycleEnd) f.RunOutAt = at;
        }
    }

    const double rate = double(std::max<std::int32_t>(0, r.Rates.DownRateSmoothed))
                      + (plan_.UploadsCount ? double(std::max<std::int32_t>(0, r.Rates.UpRateSmoothed)) : 0.0);
    if (!f.FreeHours && !f.Slowed && f.Allowance > 0 && rate > 0) {
        const double seconds = std::ceil(double(f.Left) / rate);
        // Limited before the cast, since converting a double beyond the 32-bit range is undefined.
        f.TimeToRunOutSeconds = static_cast<std::int32_t>(std::min(seconds, double(std::numeric_limits<std::int32_t>::max())));
    }

    if (f.Allowance > 0) {
        f.LevelFraction = double(f.Left) / double(f.Allowance);
        // Rounded down, so 999 of 1000 bytes left shows 99, and 100 appears only while nothing is
        // used.
        f.LevelPercent = static_cast<std::int32_t>(std::floor(f.LevelFraction * 100.0));
    }
    return f;
}

} // namespace tarnwick
