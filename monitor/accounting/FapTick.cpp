#include "monitor/accounting/FapTick.h"

#include "monitor/core/Formats.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnwick {

namespace {

// 32-bit signed subtraction as the model defines it: wraps instead of overflowing into undefined
// behaviour (the conversion is modular since C++20).
std::int32_t Sub32(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b));
}

// |truncate(floor(q))| as a count of seconds; a quotient beyond the 32-bit range saturates.
std::int32_t AbsWholeSeconds(double q)
{
    const std::int64_t t = TruncateToInt32(std::floor(q));
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::llabs(t), std::numeric_limits<std::int32_t>::max()));
}

// Time of day in whole milliseconds, the resolution of the date-time scale. The settings file
// keeps 15 significant digits, so a start time read back from it lies a few microseconds off the
// clock's value for the same instant (02:00 becomes 01:59:59.999997); compared as raw fractions,
// the exact start or end instant would then fall inside the window.
std::int64_t MsOfDay(double value)
{
    constexpr double msPerDay = 86400000.0;
    const double fraction = TimeOfDay(value);
    if (!(fraction >= 0.0 && fraction < 1.0)) return 0; // not a finite date-time
    const std::int64_t ms = std::llround(fraction * msPerDay);
    return ms >= static_cast<std::int64_t>(msPerDay) ? 0 : ms;
}

bool InOffPeakWindow(double now, double startValue, double endValue)
{
    const std::int64_t t = MsOfDay(now);
    const std::int64_t start = MsOfDay(startValue);
    const std::int64_t end = MsOfDay(endValue);
    if (start < end) return start < t && t < end;
    if (start > end) return t < end || t > start;
    return false;
}

} // namespace

std::int32_t TickResult::LevelBarWidth(std::int32_t w) const
{
    if (FapMax == 0) return 0;
    return TruncateToInt32(std::floor(LevelFraction * w));
}

std::int32_t AllowanceFigures::LevelBarWidth(std::int32_t w) const
{
    if (Allowance <= 0) return 0;
    return TruncateToInt32(std::floor(LevelFraction * w));
}

TickResult FapTick(MonitorState &s, double now)
{
    TickResult r;
    r.Now = now;

    // 1. What the capture thread counted since the last tick is taken and zeroed in one step,
    //    so a frame counted meanwhile lands in exactly one tick.
    r.Frames = s.TakeFrames();

    // 2-3. The limit in force: strict comparisons, so the exact start and end instants are on-peak.
    const bool offPeak = s.UseOffPeak && InOffPeakWindow(now, s.OffPeakStart, s.OffPeakEnd);
    r.OffPeak = offPeak;
    {
        std::lock_guard lock(s.CounterLock);
        s.FapMax = offPeak ? s.FapMaxOffPeak : s.FapMaxOnPeak;
    }

    const double down = r.Frames.TickDownBytes;
    const double up = r.Frames.TickUpBytes;
    SmoothedRates &rates = s.Rates;

    // 4-5. Smoothed on every tick, so it decays to 0 without traffic.
    rates.DownRateSmoothed = TruncateToInt32(0.9 * rates.DownRateSmoothed + 0.1 * down);
    // Beside the model: the same smoothing for uploads, which count against a monthly allowance.
    rates.UpRateSmoothed = TruncateToInt32(0.9 * rates.UpRateSmoothed + 0.1 * up);
    r.NetRecharge = Sub32(s.FapRecharge, rates.DownRateSmoothed);

    // 6. The average is seeded by the first tick it sees at 0.
    if (rates.DownSpeedAvg == 0.0f) rates.DownSpeedAvg = static_cast<float>(r.Frames.TickDownBytes);
    if (r.Frames.TickDownBytes != 0) rates.DownSpeedAvg = static_cast<float>(0.01 * down + 0.99 * rates.DownSpeedAvg);

    // 7.
    if (r.Frames.TickDownBytes != 0) rates.DownSpeedInstant = TruncateToInt32(0.1 * down + 0.9 * rates.DownSpeedInstant);

    // 8. The instant upload speed blends the new (stored) average with this second's bytes.
    if (r.Frames.TickUpBytes != 0) {
        rates.UpSpeedAvg = static_cast<float>(0.99 * rates.UpSpeedAvg + 0.01 * up);
        rates.UpSpeedInstant = static_cast<float>(0.9 * rates.UpSpeedAvg + 0.1 * up);
    }

    // 9-11 under the lock: the capture thread adds to FapBytes and clamps against FapMax.
    {
        std::lock_guard lock(s.CounterLock);
        if (s.FapBytes > 0) s.FapBytes = Sub32(s.FapBytes, s.FapRecharge);
        if (s.FapBytes < 0) s.FapBytes = 0;
        if (Sub32(s.FapMax, s.CutOffMargin) < s.FapBytes) s.CutOff = true;
        if (s.FapBytes < 0.75 * s.FapMax && s.CutOff) s.CutOff = false;

        r.FapBytes = s.FapBytes;
        r.FapMax = s.FapMax;
        r.CutOff = s.CutOff;
        r.Totals = s.Totals;
        r.CaptureDroppedFrames = s.CaptureDroppedFrames;
    }
    r.CaptureProblem = s.CaptureProblem;

    r.ThrottleLimit = s.ThrottleLimit;
    r.FapRecharge = s.FapRecharge;
    r.Rates = rates;

    // Derived quantities, from the copies only.
    const double fill = r.FapBytes;
    const double max = r.FapMax;
    const double net = r.NetRecharge;
    const double absNet = std::fabs(net);

    r.Throttled = r.FapBytes > r.ThrottleLimit;
    // A limit of 0 shows an empty bucket rather than dividing by zero.
    r.LevelFraction = r.FapMax != 0 ? (max - fill) / max : 0.0;
    r.LevelPercent = r.FapMax != 0 ? TruncateToInt32(std::floor(r.LevelFraction * 100.0)) : 0;
    r.RemainingAllowance = max - fill;
    r.BytesToThrottle = Sub32(r.ThrottleLimit, r.FapBytes);
    r.BytesToCutOff = r.CutOff ? 0.75 * max - fill : static_cast<double>(Sub32(r.FapMax, r.FapBytes));

    if (r.FapRecharge != 0) r.FullRecoverySeconds = AbsWholeSeconds(fill / r.FapRecharge);

    const double throttle = r.ThrottleLimit;
    if ((net > 0 && r.FapBytes > r.ThrottleLimit) || (net < 0 && r.FapBytes < r.ThrottleLimit))
        r.TimeToThrottleSeconds = AbsWholeSeconds((fill - throttle) / absNet);

    if (r.CutOff) {
        if (net > 0) r.TimeToCutOffSeconds = AbsWholeSeconds((0.75 * max - fill) / absNet);
    } else if ((net > 0 && r.FapBytes > r.FapMax) || (net < 0 && r.FapBytes < r.FapMax)) {
        r.TimeToCutOffSeconds = AbsWholeSeconds((fill - max) / absNet);
    }
    return r;
}

} // namespace tarnwick
