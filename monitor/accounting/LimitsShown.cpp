/*
 * Turns a tick's figures into what is shown for the throttle and cut-off limits. ShowLimits files
 * each time as a countdown either to the limit or to its end; the text functions read only that
 * result.
 */
#include "monitor/accounting/LimitsShown.h"

#include "monitor/core/Formats.h"

namespace tarnwick {

namespace {

QString Duration(const std::optional<std::int32_t> &seconds)
{
    return seconds ? FormatDuration(*seconds) : QStringLiteral("-");
}

QString PassedText(const std::optional<std::int32_t> &ends)
{
    return ends ? QStringLiteral("now (ends in %1)").arg(FormatDuration(*ends)) : QStringLiteral("now");
}

} // namespace

LimitsShown ShowLimits(const TickResult &r)
{
    LimitsShown l;
    l.ThrottledNow = r.Throttled;
    l.CutOffNow = r.CutOff;
    // The model's times are the next event's: while a limit is passed they count to its end.
    if (l.ThrottledNow) {
        // With a limit of 700, a fill of 800 draining by 10 a second ends in 10 seconds; the
        // tick's -100 bytes to throttle stays unset.
        l.ThrottleEndsSeconds = r.TimeToThrottleSeconds;
    } else {
        l.BytesToThrottle = r.BytesToThrottle;
        l.TimeToThrottleSeconds = r.TimeToThrottleSeconds;
    }
    // CutOff latches: with a FapMax of 1000, a fill of 800 on its way down is still cut off, and
    // the time runs to 750.
    if (l.CutOffNow) {
        l.CutOffEndsSeconds = r.TimeToCutOffSeconds;
    } else {
        l.BytesToCutOff = r.BytesToCutOff;
        l.TimeToCutOffSeconds = r.TimeToCutOffSeconds;
    }
    return l;
}

QString ThrottleTimeText(const LimitsShown &l)
{
    return l.ThrottledNow ? PassedText(l.ThrottleEndsSeconds) : Duration(l.TimeToThrottleSeconds);
}

QString CutOffTimeText(const LimitsShown &l)
{
    return l.CutOffNow ? PassedText(l.CutOffEndsSeconds) : Duration(l.TimeToCutOffSeconds);
}

QString NextLimitText(const LimitsShown &l)
{
    if (l.CutOffNow)
        return l.CutOffEndsSeconds ? QStringLiteral("Cut-off ends in %1").arg(FormatDuration(*l.CutOffEndsSeconds))
                                   : QString();
    if (l.ThrottledNow) {
        if (l.ThrottleEndsSeconds) return QStringLiteral("Throttle lifts in %1").arg(FormatDuration(*l.ThrottleEndsSeconds));
        // Reached while throttled and still filling, when the throttle has no end in sight.
        if (l.TimeToCutOffSeconds) return QStringLiteral("Time to cut off %1").arg(FormatDuration(*l.TimeToCutOffSeconds));
        return QString();
    }
    if (l.TimeToThrottleSeconds) return QStringLiteral("Time to throttle %1").arg(FormatDuration(*l.TimeToThrottleSeconds));
    // A fill exactly at the throttle limit is not throttled and has no time to it, so the cut-off
    // is next.
    if (l.TimeToCutOffSeconds) return QStringLiteral("Time to cut off %1").arg(FormatDuration(*l.TimeToCutOffSeconds));
    return QString();
}

} // namespace tarnwick
