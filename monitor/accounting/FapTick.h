// The once-a-second model of the provider's Fair Access Policy bucket: chooses the limit in force,
// smooths the rates, applies one recharge step, runs the cut-off hysteresis and derives what the
// monitor window and the tray picture show. Pure model: no Widgets, the clock is a parameter.
#pragma once

#include "monitor/accounting/AllowanceFigures.h"
#include "monitor/core/MonitorState.h"

#include <cstdint>
#include <optional>

#include <QMetaType>

namespace tarnwick {

// Everything one tick computed, taken once so that the display, the tray picture and the chart
// read the same figures. Values read from the state are copies made under the counter lock.
struct TickResult {
    // The per-second counters as the tick took them (and zeroed them).
    FrameCounters Frames; // TickFapBytes: the part of TickDownBytes that raised the bucket fill

    // Copies of the state after the model steps.
    std::int32_t FapBytes = 0;
    std::int32_t PrevFapBytes = 0; // the fill the tick before left (the trend arrows compare)
    std::int32_t FapMax = 0;
    std::int32_t ThrottleLimit = 0;
    std::int32_t FapRecharge = 0;
    bool CutOff = false;
    FrameTotals Totals;
    SmoothedRates Rates;
    std::int64_t CaptureDroppedFrames = 0; // frames the capture lost since the start
    QString CaptureProblem;                // why the live capture is not counting; empty while it is

    // Derived quantities.
    std::int32_t NetRecharge = 0;    // FapRecharge - DownRateSmoothed; > 0 draining, < 0 filling
    bool Throttled = false;          // FapBytes > ThrottleLimit
    double LevelFraction = 0.0;      // (FapMax - FapBytes) / FapMax; 0 when FapMax is 0
    std::int32_t LevelPercent = 0;   // floor(LevelFraction * 100); 0 when FapMax is 0
    double RemainingAllowance = 0.0; // FapMax - FapBytes
    std::int32_t BytesToThrottle = 0; // ThrottleLimit - FapBytes
    double BytesToCutOff = 0.0;      // FapMax - FapBytes, or 0.75 * FapMax - FapBytes while cut off
    std::optional<std::int32_t> FullRecoverySeconds; // none: shown as "-"
    std::optional<std::int32_t> TimeToThrottleSeconds;
    std::optional<std::int32_t> TimeToCutOffSeconds;
    double Now = 0.0;                // the local date-time the tick ran at
    // The same instant in seconds since 1970-01-01 UTC, when the tick's owner gives it (a replay
    // on the capture's clock does): local time repeats an hour in autumn, this does not. 0: not given.
    double UnixTime = 0.0;
    bool OffPeak = false;            // the off-peak limit was in force at this tick

    // The monthly allowance's figures, when the plan is one (set by the allowance meter before
    // the tick is published); none for a recharging bucket.
    std::optional<AllowanceFigures> Allowance;

    // The second capture that tells the household's devices apart on the LAN side, when one runs
    // (set by the engine): the totals above are not counted from it, but what it lost no device has.
    struct LanCaptureFigures {
        QString Device;
        std::int64_t DroppedFrames = 0; // frames it lost since the start
        QString Problem;                // why it is not capturing; empty while it is
    };
    std::optional<LanCaptureFigures> LanCapture;

    // Width in pixels of a level bar W pixels wide: floor(LevelFraction * W), 0 when FapMax is 0.
    std::int32_t LevelBarWidth(std::int32_t w) const;
};

// Runs steps 1 to 11 of one tick on the state at the local date-time `now` (day count from
// 30 December 1899, fraction = time of day) and returns the figures for steps 12 and 13.
// Takes the counter lock for step 1 and for steps 3 and 9 to 11 only. Never fails, also with FapMax 0.
TickResult FapTick(MonitorState &state, double now);

} // namespace tarnwick

Q_DECLARE_METATYPE(tarnwick::TickResult)
