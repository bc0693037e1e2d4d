#include "monitor/accounting/Credit.h"

#include <cmath>
#include <limits>

namespace tarnwick {

const char *const kLastUseUnknownTitle = "Tarnwick can not determine the last time it was used";
const char *const kLastUseUnknownText =
    "Tarnwick can not determine the time it was last used, therefore it can not calculate your actual FAP "
    "level. Please fill it in manually. If you haven't used the internet for more than 12 hours, click the "
    "max button next to the edit. If this is the first time your use Tarnwick, just ignore this message.";

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Whole seconds between two date-times, absolute. The scale carries milliseconds, so the
// difference is taken to the nearest millisecond first: 600 s apart must not come out as 599.999...
// A garbage time saturates instead of overflowing.
std::int64_t ElapsedSeconds(double lastShut, double now)
{
    const double ms = std::round(std::fabs(now - lastShut) * 86400000.0);
    if (!(ms < 9.0e18)) return std::isnan(ms) ? 0 : kInt64Max / 1000;
    return static_cast<std::int64_t>(ms) / 1000;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? kInt64Max : kInt64Min;
}

// Fields of the window counters that both resets put back to 0.
void ZeroInterfaceCounters(MonitorState &s)
{
    s.DownSpeedAvg = 0.0f;
    s.TickDownBytes = 0;
    s.TickUpBytes = 0;
    s.DownSpeedInstant = 0;
    s.PrevFapBytes = 0;
    s.PacketsSent = 0;
    s.PacketsReceived = 0;
    s.TickPackets = 0;
    s.AvgPacketSize = 0.0f;
    s.UpSpeedAvg = 0.0f;
    s.UpSpeedInstant = 0.0f;
    s.DownRateSmoothed = 0;
    s.TotalDown = 0;
}

} // namespace

bool CreditSinceLastUse(MonitorState &state, double lastShut, double now)
{
    if (lastShut == -1.0) return false;
    const std::int64_t credit = SaturatingMul(ElapsedSeconds(lastShut, now), state.FapRecharge);
    std::int64_t fill = SaturatingSub(state.FapBytes, credit);
    if (fill < 0) fill = 0;
    // A negative recharge raises the fill; the bucket is full at the 32-bit limit.
    if (fill > std::numeric_limits<std::int32_t>::max()) fill = std::numeric_limits<std::int32_t>::max();
    state.FapBytes = static_cast<std::int32_t>(fill);
    return true;
}

void ResetInterfaceCounters(MonitorState &state)
{
    std::lock_guard lock(state.CounterLock);
    ZeroInterfaceCounters(state);
}

void ResetFapLevel(MonitorState &state)
{
    std::lock_guard lock(state.CounterLock);
    ZeroInterfaceCounters(state);
    state.FapBytes = 0;
    state.CutOff = false;
}

} // namespace tarnwick
