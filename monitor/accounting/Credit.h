// The recharge earned while the program was not running, and the two counter resets.
#pragma once

#include "monitor/core/MonitorState.h"

#include <QString>

namespace tarnwick {

// Title and text of the message shown when no time of last use is recorded.
extern const char *const kLastUseUnknownTitle;
extern const char *const kLastUseUnknownText;

// Start-up credit: when lastShut is not -1, FapBytes -= truncate(|now - lastShut| * 86400) *
// FapRecharge in 64-bit arithmetic (the difference taken to the nearest millisecond, the scale's
// resolution, first), and a negative result becomes 0. Returns false (and changes
// nothing) when lastShut is -1, i.e. the time of last use is unknown.
bool CreditSinceLastUse(MonitorState &state, double lastShut, double now);

// "Reset interface counters": zeroes the window counters and TotalDown under the counter lock.
void ResetInterfaceCounters(MonitorState &state);
// "Reset FAP level" after the user said Yes: the same zeroing, then FapBytes := 0 and CutOff := 0.
void ResetFapLevel(MonitorState &state);

} // namespace tarnwick
