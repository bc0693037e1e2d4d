#include "monitor/engine/QuietSpan.h"

#include "monitor/core/Formats.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tarnwick {

namespace {

constexpr std::int64_t MsPerDay = 86400000;

std::int64_t MsOfDay(double dateTime)
{
    const double fraction = TimeOfDay(dateTime);
    if (!(fraction >= 0.0 && fraction < 1.0)) return 0;
    return std::llround(fraction * double(MsPerDay)) % MsPerDay;
}

int OffsetAt(std::int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
}

} // namespace

bool ModelAtRest(const TickResult &a, const TickResult &b)
{
    return b.Frames == FrameCounters{} && a.OffPeak == b.OffPeak && a.FapMax == b.FapMax &&
           a.FapBytes == b.FapBytes && a.CutOff == b.CutOff && a.Rates == b.Rates && a.Totals == b.Totals;
}

long long TicksUnderSameLimit(const MonitorState &state, double unixSeconds, long long wanted)
{
    if (wanted <= 0) return 0;
    if (!state.UseOffPeak) return wanted;
    // A window boundary comes at least once a day, and the offset from UTC changes at most once
    // in a day, so within one day a single search finds that change.
    long long n = std::min<long long>(wanted, 86400);
    const auto ms0 = static_cast<std::int64_t>(std::floor(unixSeconds * 1000.0));
    const int offset0 = OffsetAt(ms0);
    if (OffsetAt(ms0 + n * 1000) != offset0) {
        long long same = 0, other = n;
        while (other - same > 1) {
            const long long mid = same + (other - same) / 2;
            (OffsetAt(ms0 + mid * 1000) == offset0 ? same : other) = mid;
        }
        n = same;
    }
    const std::int64_t now = ((ms0 + std::int64_t(offset0) * 1000) % MsPerDay + MsPerDay) % MsPerDay;
    for (const double boundary : {state.OffPeakStart, state.OffPeakEnd}) {
        const std::int64_t ahead = ((MsOfDay(boundary) - now) % MsPerDay + MsPerDay) % MsPerDay;
        // Tick i lies i seconds on; it must stay a second short of the boundary.
        const long long before = ahead > 1000 ? (ahead - 1001) / 1000 : 0;
        n = std::min(n, before);
    }
    return n;
}

} // namespace tarnwick
