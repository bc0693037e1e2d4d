// Alerts on a tick's figures: the time to throttle or cut-off falling below a warning time, the
// level crossing chosen shares of the throttle limit, the restriction beginning and lifting, and
// the off-peak hours beginning and ending. For a monthly allowance (a tick that carries allowance
// figures) the same ideas in its terms instead: the use crossing chosen shares of the allowance,
// the projected use passing the allowance (once a whole day of the cycle has been counted),
// today's use passing the daily budget, the allowance used up and given back, the free hours
// beginning and ending. Each crossing is announced once; what has been announced is kept in the [Alerts]
// section of tarnwick.ini so that a restart does not repeat it.
// Per device (from the figures the engine hands out every few seconds): a device passing a day's
// gigabytes, and, for an allowance, a device passing a share of the allowance in the cycle; each
// once per device per day (per cycle).
// Pure model: the rules read the figures the tick computed and never recompute them.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/devices/LiveDevices.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

enum class AlertKind {
    ThrottleTime, CutOffTime, Level, Throttled, CutOff, Lifted, OffPeakStart, OffPeakEnd, Test,
    // A monthly allowance's (its end, by a top-up or a new cycle, is announced as Lifted).
    Projection, Budget, AllowanceOut, FreeStart, FreeEnd, AllowanceLevel,
    // One device's use: of the day, and of an allowance's cycle.
    DeviceDay, DeviceCycle
};

// The stable name of a kind, as the alert command and the event stream see it
// ("throttle-time", "cutoff-time", "level", "throttled", "cutoff", "lifted", "offpeak-start",
// "offpeak-end", "test"; "projection", "budget", "allowance-out", "free-start", "free-end",
// "allowance-level"; "device-day", "device-cycle").
QString AlertKindName(AlertKind kind);

// The device a per-device alert speaks of.
struct AlertDevice {
    QString Mac;            // empty for a device known by its address only
    QString Name;           // as the user sees it (a given name, a lease's host name...), never empty
    std::int64_t Bytes = 0; // the day's bytes (down + up), or those counted in the cycle
};

struct Alert {
    AlertKind Kind = AlertKind::Test;
    QString Title;
    QString Body;           // one line of figures
    bool Critical = false;  // the link is, or is about to be, cut off or slowed for the cycle
    // The figures behind the text, for machines (the alert command, the event stream).
    std::int32_t FapBytes = 0;
    std::int32_t FapMax = 0;
    std::int32_t ThrottleLimit = 0;
    std::optional<std::int32_t> Seconds; // the time the alert speaks of, when it speaks of one
    int Threshold = 0;                    // the level alert's share of the throttle limit (or of the allowance), in %
    double Now = 0.0;                     // the tick's date-time
    // A monthly allowance's figures at the alert (the bucket's figures above are then left at 0).
    std::optional<AllowanceFigures> Allowance;
    std::optional<AlertDevice> Device;    // the per-device alerts'
};

// Two lists of thresholds hold the same values. (QList's own == hands the null data of two empty
// lists to memcmp, which is undefined.)
inline bool SameThresholds(const QList<int> &a, const QList<int> &b)
{
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend());
}

// What the user chose. Every rule can be switched off.
struct AlertSettings {
    bool ThrottleTime = true;
    int ThrottleMinutes = 10;
    bool CutOffTime = true;
    int CutOffMinutes = 10;
    bool Levels = true;
    QList<int> LevelThresholds{75, 90}; // shares of the throttle limit, in %
    int LevelHysteresis = 5;            // points below a threshold before it can fire again
    bool Throttled = true;
    bool CutOff = true;
    bool Lifted = true;
    bool OffPeak = true;
    // A monthly allowance's.
    bool Projection = true;
    bool Budget = true;
    bool AllowanceOut = true;
    bool FreeHours = true;
    bool AllowanceLevels = true;
    QList<int> AllowanceThresholds{50, 75, 90}; // shares of the allowance used, in %; LevelHysteresis applies
    int CommandTimeout = 10;            // seconds an alert command may run before it is killed
    // Per device, 0 = off: more than this many gigabytes (10^9 bytes) in a day, and more than
    // this share of the allowance (in %) counted in the cycle.
    int DeviceDayGb = 0;
    int DeviceCyclePercent = 0;

    bool operator==(const AlertSettings &o) const
    {
        return ThrottleTime == o.ThrottleTime && ThrottleMinutes == o.ThrottleMinutes && CutOffTime == o.CutOffTime
            && CutOffMinutes == o.CutOffMinutes && Levels == o.Levels && SameThresholds(LevelThresholds, o.LevelThresholds)
            && LevelHysteresis == o.LevelHysteresis && Throttled == o.Throttled && CutOff == o.CutOff && Lifted == o.Lifted
            && OffPeak == o.OffPeak && Projection == o.Projection && Budget == o.Budget
            && AllowanceOut == o.AllowanceOut && FreeHours == o.FreeHours && AllowanceLevels == o.AllowanceLevels
            && SameThresholds(AllowanceThresholds, o.AllowanceThresholds) && CommandTimeout == o.CommandTimeout
            && DeviceDayGb == o.DeviceDayGb && DeviceCyclePercent == o.DeviceCyclePercent;
    }
};

// What has been announced: the state the next tick is compared with. Kept across restarts.
struct AlertMemory {
    bool Known = false;          // false: nothing recorded yet; the first tick sets the baseline
    bool ThrottleTimeAnnounced = false;
    bool CutOffTimeAnnounced = false;
    QList<int> LevelsAnnounced;  // thresholds above which the level stands announced
    int Restriction = 0;         // announced: 0 none, 1 throttled, 2 cut off
    bool OffPeak = false;

    // A monthly allowance's, apart from the bucket's: a plan may change kind.
    bool AllowanceKnown = false; // false: the first allowance tick sets the baseline
    QDate ProjectionCycle;       // the projection stands announced in the cycle that began then
    QDate BudgetDay;             // the day whose budget was announced as passed
    bool Slowed = false;
    bool FreeHours = false;
    // false: the next allowance tick sets the baseline of the shares used (also for a memory
    // written before they existed, so an update does not announce what stood already).
    bool AllowanceLevelsKnown = false;
    QList<int> AllowanceLevelsAnnounced;

    // The devices (their keys) announced on one day, and in the cycle that began on one day;
    // a new day (cycle) forgets the old one's, so the lists stay bounded.
    QDate DeviceDay;
    QStringList DeviceDayAnnounced;
    QDate DeviceCycle;
    QStringList DeviceCycleAnnounced;

    bool operator==(const AlertMemory &o) const
    {
        return Known == o.Known && ThrottleTimeAnnounced == o.ThrottleTimeAnnounced
            && CutOffTimeAnnounced == o.CutOffTimeAnnounced && SameThresholds(LevelsAnnounced, o.LevelsAnnounced)
            && Restriction == o.Restriction && OffPeak == o.OffPeak && AllowanceKnown == o.AllowanceKnown
            && ProjectionCycle == o.ProjectionCycle && BudgetDay == o.BudgetDay && Slowed == o.Slowed
            && FreeHours == o.FreeHours && AllowanceLevelsKnown == o.AllowanceLevelsKnown
            && SameThresholds(AllowanceLevelsAnnounced, o.AllowanceLevelsAnnounced) && DeviceDay == o.DeviceDay
            && DeviceDayAnnounced == o.DeviceDayAnnounced && DeviceCycle == o.DeviceCycle
            && DeviceCycleAnnounced == o.DeviceCycleAnnounced;
    }
};

// The [Alerts] section of the settings file in `dir` (SettingsDirectory() when empty). Missing or
// unreadable values give the defaults; thresholds outside 1..1000 % and minutes below 1 are dropped.
// The per-device keys ("devicedaygb" 0..100000, "devicecyclepercent" 0..1000) are reported when
// they cannot be used.
AlertSettings LoadAlertSettings(const QString &dir = QString());
void SaveAlertSettings(const AlertSettings &settings, const QString &dir = QString()); // throws IniWriteError
AlertMemory LoadAlertMemory(const QString &dir = QString());
void SaveAlertMemory(const AlertMemory &memory, const QString &dir = QString()); // throws IniWriteError

// Thresholds as the settings file and the options page write them ("75,90"; blanks allowed):
// whole numbers 1..1000, repeats and anything else dropped, in rising order.
QList<int> ParseLevelThresholds(const QString &text);
QString LevelThresholdsText(const QList<int> &values);

// An alert as data, for the service's `alert` events: kind, title, body, urgency, the figures
// ("fapBytes", "fapMax", "throttleLimit", "seconds" when it speaks of a time, "threshold" for a
// level or a share of the allowance; for a monthly allowance instead "used", "allowance", "left", "budget", "usedToday", and
// "projected" once known, in bytes) and "time" (ISO 8601, local). A per-device alert adds
// "device":{"mac" (null when none),"name","bytes"} and its "threshold" (GB, or % of the allowance).
QJsonObject AlertToJson(const Alert &alert);

// The text of a sample alert, for the "Test" button.
Alert SampleAlert();

class AlertRules {
public:
    explicit AlertRules(AlertSettings settings = {}, AlertMemory memory = {});

    // The alerts this tick's figures raise, in a fixed order. Updates the memory.
    std::vector<Alert> Evaluate(const TickResult &r);
    // The per-device alerts of the devices' latest figures, in the list's order, day alerts
    // first. They speak of the plan as the latest tick left it; before any tick, only the day's
    // rule can fire. Updates the memory.
    std::vector<Alert> EvaluateDevices(const LiveDevices &devices);

    const AlertMemory &Memory() const { return memory_; }
    const AlertSettings &Settings() const { return settings_; }
    void SetSettings(const AlertSettings &settings);

private:
    // A time rule: fires when the time falls below `minutes`, re-arms after it has stayed above
    // twice that for a whole minute.
    bool TimeRule(bool enabled, int minutes, std::optional<std::int32_t> secondsWhileFilling, double now,
                  bool &announced, std::optional<double> &clearSince);
    void EvaluateAllowance(const TickResult &r, const AllowanceFigures &f, std::vector<Alert> &out);
    // The time to the throttle at the mean download rate of the last minute: the smoothed rate
    // lags a burst, the minute's mean lags less once the burst has gone on a while and does not
    // forget a burst in the pauses between its parts.
    std::optional<std::int32_t> MinuteTimeToThrottle(const TickResult &r);

    AlertSettings settings_;
    AlertMemory memory_;
    std::optional<double> throttleClearSince_;
    std::optional<double> cutOffClearSince_;
    std::optional<double> liftedSince_; // the throttle has been gone since then, not yet announced
    std::optional<double> projectionClearSince_; // the projection has stayed well below since then
    // The last minute's downloads, one entry per tick, oldest first.
    struct Second {
        double Now;
        std::int64_t Down;
    };
    std::vector<Second> lastMinute_;
    // What the latest tick said of the plan, for the per-device alerts.
    TickResult planTick_;
};

} // namespace tarnwick

Q_DECLARE_METATYPE(tarnwick::Alert)
Q_DECLARE_METATYPE(tarnwick::AlertSettings)
