// Header only: a tick's figures at a given level, for drawing tray pictures in tests.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <cmath>

namespace tarnwick::test {

inline TickResult Level(double fraction, bool throttled = false, bool cutOff = false)
{
    TickResult r;
    r.FapMax = 96888422;
    r.LevelFraction = fraction;
    r.LevelPercent = static_cast<std::int32_t>(std::floor(fraction * 100.0));
    r.Throttled = throttled;
    r.CutOff = cutOff;
    return r;
}

} // namespace tarnwick::test
