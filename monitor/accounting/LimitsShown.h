// What the figures of the two limits mean in the state the bucket is in. The model's own figures
// run negative once a limit is passed ("bytes to throttle" while throttled), and its times change
// meaning (while throttled, the time to throttle is the time until the throttle lifts); read
// beside each other they contradict. Every place that shows them (window, tray, service, terminal)
// takes them from here, so that they all say the same: "now" for a limit passed, and the time of
// the next thing that will happen.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick {

struct LimitsShown {
    bool ThrottledNow = false;
    bool CutOffNow = false;
    // None while that limit is passed.
    std::optional<std::int32_t> BytesToThrottle;
    std::optional<double> BytesToCutOff;
    // Until the limit is reached at the current rates; none while passed or while not filling.
    std::optional<std::int32_t> TimeToThrottleSeconds;
    std::optional<std::int32_t> TimeToCutOffSeconds;
    // While the limit is passed: until the throttle lifts or the cut-off ends at the current rates
    // (none while not recovering).
    std::optional<std::int32_t> ThrottleEndsSeconds;
    std::optional<std::int32_t> CutOffEndsSeconds;
};

LimitsShown ShowLimits(const TickResult &r);

// "now", "now (ends in 01:02:03)", "01:02:03" or "-".
QString ThrottleTimeText(const LimitsShown &l);
QString CutOffTimeText(const LimitsShown &l);
// The one thing ahead, for a line of the tray's tooltip: "Cut-off ends in 00:20:00",
// "Throttle lifts in 01:02:03", "Time to throttle 01:02:03", "Time to cut off 02:00:00", or empty.
QString NextLimitText(const LimitsShown &l);

} // namespace tarnwick
