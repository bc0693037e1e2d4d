// What a tick shows for a monthly allowance: the counting of the billing cycle and the figures
// derived from it. Computed once per tick by the allowance meter, beside the bucket's figures,
// which stay as they are.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick {

struct AllowanceFigures {
    // Date-time values (day count from 30 December 1899, fraction = local time of day).
    double CycleStart = 0.0;        // midnight of the billing day that began the cycle
    double CycleEnd = 0.0;          // midnight of the next billing day
    double CountedSince = 0.0;      // the first minute of the cycle that was counted (now, when none)
    // Minutes of the cycle that were counted up to now: the minutes the history holds for it and
    // this run's, without the gaps when Tarnwick did not run. The averages below are over these.
    double CountedMinutes = 0.0;

    std::int64_t Allowance = 0;     // bytes of the plan plus the cycle's top-ups
    std::int64_t TopUps = 0;        // bytes of top-ups bought in this cycle
    std::int64_t Used = 0;          // counted in the cycle (free hours excluded; uploads when they count)
    std::int64_t Left = 0;          // Allowance - Used, never below 0
    bool Slowed = false;            // the allowance is used up (never with an allowance of 0)
    bool FreeHours = false;         // this tick lies in the free hours: it counted nothing

    std::int32_t DaysLeft = 0;      // calendar days from today to the cycle's last day, both counted
    std::int64_t DailyBudget = 0;   // what was left at today's midnight, over DaysLeft
    std::int64_t UsedToday = 0;     // counted since today's midnight

    // At the cycle's average rate over its counted minutes (Used / CountedMinutes), applied to the
    // time from now to CycleEnd; none before an hour of counting.
    std::optional<std::int64_t> Projected; // the use at the cycle's end
    std::optional<double> RunOutAt;        // when the allowance would be used up, if before CycleEnd
    // At the current counted rate (download, plus upload when it counts); none when nothing is
    // counted now, in the free hours, or when already slowed.
    std::optional<std::int32_t> TimeToRunOutSeconds;

    double LevelFraction = 0.0;     // Left / Allowance; 0 when Allowance is 0
    std::int32_t LevelPercent = 0;  // floor(LevelFraction * 100)

    // Width in pixels of a level bar W pixels wide.
    std::int32_t LevelBarWidth(std::int32_t w) const;
};

} // namespace tarnwick
