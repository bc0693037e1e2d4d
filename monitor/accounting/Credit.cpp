/*
 * Lowers the bucket fill by the recharge of the time the program was not running, and sets the
 * traffic counters back to zero. The credit changes only FapBytes and takes no lock here. Both
 * resets hold CounterLock across all their writes, the lock the capture thread counts under.
 */
#include "monitor/accounting/Credit.h"

#include "monitor/core/Settings.h"

namespace tarnwick {

const char *const kLastUseUnknownTitle = "Tarnwick can not determine the last time it was used";
const char *const kLastUseUnknownText =
    "Tarnwick can not determine the time it was last used, therefore it can not calculate your actual FAP "
    "level. Please fill it in manually. If you haven't used the internet for more than 12 hours, click the "
    "max button next to the edit. If this is the first time you use Tarnwick, just ignore this message.";

namespace {

// Fields of the window counters that both resets put back to 0.
void ZeroInterfaceCounters(MonitorState &s)
{
    s.DownSpeedAvg = 0.0f;
    s.TickDownBytes = 0;
    s.TickFapBytes = 0;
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
    s.UpRateSmoothed = 0;
    s.TotalDown = 0;
}

} // namespace

bool CreditSinceLastUse(MonitorState &state, double lastShut, double now)
{
    // Must come before the credit: read as a date, -1 lies over a century back, and that much
    // recharge would empty the bucket.
    if (lastShut == -1.0) return false;
    state.FapBytes = FillAfterCredit(state.FapBytes, state.FapRecharge, lastShut, now);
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
    // The zeroing takes no lock itself, so it shares this one with the fill and CutOff.
    ZeroInterfaceCounters(state);
    state.FapBytes = 0;
    state.CutOff = false;
}

} // namespace tarnwick
