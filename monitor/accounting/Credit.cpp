#include "monitor/accounting/Credit.h"

#include "monitor/core/Settings.h"

namespace tarnwick {

const char *const kLastUseUnknownTitle = "Tarnwick can not determine the last time it was used";
const char *const kLastUseUnknownText =
    "Tarnwick can not determine the time it was last used, therefore it can not calculate your actual FAP "
    "level. Please fill it in manually. If you haven't used the internet for more than 12 hours, click the "
    "max button next to the edit. If this is the first time you use Tarnwick, just ignore this message.";

namespace {

// The window counters that both resets put back to 0. TotalUp and the frames the capture lost
// are kept: the resets have never cleared them.
void ZeroInterfaceCounters(MonitorState &s)
{
    s.Frames = {};
    s.Rates = {};
    s.PrevFapBytes = 0;
    s.Totals = {.TotalUp = s.Totals.TotalUp};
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
