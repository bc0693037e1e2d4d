// When a fast replay may pass over seconds: a replayed year of silence would otherwise run (and
// print) one tick per second. Passing over is exact only while every tick would leave the model
// as it found it; these two questions decide that.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/core/MonitorState.h"

namespace tarnwick {

// True when the tick after `latest` would change nothing: the two latest ticks left the same
// model state under the same limit, and the latest one counted no traffic. From such a fixed
// point every further tick without traffic and under the same limit leaves it as it is.
bool ModelAtRest(const TickResult &before, const TickResult &latest);

// How many of the `wanted` ticks that follow a tick at `unixSeconds` (one a second) surely run
// under the same limit as it: all of them without the off-peak limit; otherwise those before the
// next start or end of the off-peak window in local time (with a second to spare), and never
// across a change of the local time's offset from UTC.
long long TicksUnderSameLimit(const MonitorState &state, double unixSeconds, long long wanted);

} // namespace tarnwick
