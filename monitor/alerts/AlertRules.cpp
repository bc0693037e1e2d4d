#include "monitor/alerts/AlertRules.h"

#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/core/SettingsValues.h"
#include "platform/IniFile.h"

#include <QDateTime>
#include <QLocale>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

const QString kSection = QStringLiteral("Alerts");
// A minute in seconds, less what a date-time's rounding may take from it.
constexpr double kSteadyMinute = 60.0 - 1e-3;
constexpr double kSteadyHour = 3600.0 - 1e-3;
// The projection may wander around the allowance from day to day; it is announced again only
// after it has stayed this share of the allowance below it for a whole hour.
constexpr double kProjectionMargin = 0.05;
// A projection from less than a day of a cycle is a guess from the hours of the day it has seen
// (an evening's streaming is not a day's average).
constexpr double kProjectionMinutes = 1440.0;
// The devices a day's (a cycle's) memory keeps: the device table's bound and its "other" row. More
// are only seen across restarts within a cycle (devices that change their MAC); the oldest go.
constexpr qsizetype kDeviceMemoryLimit = 1025;
constexpr std::int64_t kBytesPerDecimalGb = 1000000000;

QString IniPath(const QString &dir)
{
    return (dir.isEmpty() ? SettingsDirectory() : dir) + QStringLiteral("tarnwick.ini");
}

// Megabytes to a tenth, in the user's format, without a trailing zero tenth ("23 MB", "61.6 MB").
QString Mb(double bytes)
{
    const QLocale locale = QLocale::system();
    QString text = locale.toString(bytes / 1048576.0, 'f', 1);
    const QString zeroTenth = locale.decimalPoint() + locale.zeroDigit();
    if (text.endsWith(zeroTenth)) text.chop(zeroTenth.size());
    if (text == QStringLiteral("-0")) text = locale.zeroDigit();
    return text + QStringLiteral(" MB");
}

// Decimal gigabytes, as providers bill them, to two decimals in the user's format ("12.35 GB").
QString Gb(std::int64_t bytes)
{
    return AllowanceGigabytes(bytes, QLocale::system());
}

// The calendar day of a date-time value, in the user's short form without the year ("1 Jun").
QString Day(double dateTime)
{
    return QLocale::system().toString(FromDateTimeValue(dateTime).date(), QStringLiteral("d MMM"));
}

QString Minutes(std::int32_t seconds)
{
    if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
    return QStringLiteral("%1 min").arg(seconds / 60);
}

} // namespace

QList<int> ParseLevelThresholds(const QString &text)
{
    QList<int> out;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts)) {
        const auto v = ParseWholeNumber(part);
        if (v && *v >= 1 && *v <= 1000 && !out.contains(*v)) out.append(*v);
    }
    std::sort(out.begin(), out.end());
    return out;
}

QString LevelThresholdsText(const QList<int> &values)
{
    QStringList parts;
    for (int v : values) parts.append(QString::number(v));
    return parts.join(u',');
}

namespace {

Alert Base(AlertKind kind, const TickResult &r)
{
    Alert a;
    a.Kind = kind;
    a.FapBytes = r.FapBytes;
    a.FapMax = r.FapMax;
    a.ThrottleLimit = r.ThrottleLimit;
    a.Now = r.Now;
    return a;
}

Alert ThrottleTimeAlert(const TickResult &r, std::int32_t seconds)
{
    Alert a = Base(AlertKind::ThrottleTime, r);
    a.Seconds = seconds;
    a.Title = QStringLiteral("Throttle soon");
    a.Body = QStringLiteral("Throttle in %1 at the current download rate: %2 left")
                 .arg(Minutes(*a.Seconds), Mb(static_cast<double>(r.BytesToThrottle)));
    return a;
}

Alert CutOffTimeAlert(const TickResult &r)
{
    Alert a = Base(AlertKind::CutOffTime, r);
    a.Seconds = r.TimeToCutOffSeconds;
    a.Critical = true;
    a.Title = QStringLiteral("Cut-off soon");
    a.Body = QStringLiteral("Cut-off in %1 at the current download rate: %2 left")
                 .arg(Minutes(*a.Seconds), Mb(r.BytesToCutOff));
    return a;
}

Alert LevelAlert(const TickResult &r, int threshold)
{
    Alert a = Base(AlertKind::Level, r);
    a.Threshold = threshold;
    a.Title = QStringLiteral("%1 % of the throttle limit used").arg(threshold);
    // A threshold past 100 %, or a burst that crosses the throttle limit within one second,
    // finds the level already over the limit.
    const double left = static_cast<double>(r.BytesToThrottle);
    a.Body = (left >= 0 ? QStringLiteral("%1 of %2 used: %3 left before the throttle")
                        : QStringLiteral("%1 of %2 used: %3 over the throttle limit"))
                 .arg(Mb(r.FapBytes), Mb(r.ThrottleLimit), Mb(left >= 0 ? left : -left));
    return a;
}

Alert ThrottledAlert(const TickResult &r)
{
    Alert a = Base(AlertKind::Throttled, r);
    a.Title = QStringLiteral("Throttled");
    a.Body = QStringLiteral("%1 used, over the throttle limit of %2; full recovery in %3")
                 .arg(Mb(r.FapBytes), Mb(r.ThrottleLimit),
                      r.FullRecoverySeconds ? FormatDuration(*r.FullRecoverySeconds) : QStringLiteral("-"));
    a.Seconds = r.FullRecoverySeconds;
    return a;
}

Alert CutOffAlert(const TickResult &r)
{
    Alert a = Base(AlertKind::CutOff, r);
    a.Critical = true;
    a.Title = QStringLiteral("Cut off");
    a.Seconds = r.TimeToCutOffSeconds;
    a.Body = QStringLiteral("%1 used of %2: the link is back when %3 more have recharged%4")
                 .arg(Mb(r.FapBytes), Mb(r.FapMax), Mb(-r.BytesToCutOff),
                      a.Seconds ? QStringLiteral(", in %1 at the current rate").arg(FormatDuration(*a.Seconds))
                                : QString());
    return a;
}

Alert LiftedAlert(const TickResult &r, bool stillThrottled)
{
    Alert a = Base(AlertKind::Lifted, r);
    if (stillThrottled) {
        a.Title = QStringLiteral("Cut-off lifted");
        a.Seconds = r.TimeToThrottleSeconds;
        a.Body = QStringLiteral("Still throttled: %1 used, throttle limit %2; full speed in %3")
                     .arg(Mb(r.FapBytes), Mb(r.ThrottleLimit),
                          a.Seconds ? FormatDuration(*a.Seconds) : QStringLiteral("-"));
    } else {
        a.Title = QStringLiteral("Restriction lifted");
        a.Body = QStringLiteral("Full speed again: %1 used, throttle limit %2").arg(Mb(r.FapBytes), Mb(r.ThrottleLimit));
    }
    return a;
}

Alert OffPeakAlert(const TickResult &r, bool begins)
{
    Alert a = Base(begins ? AlertKind::OffPeakStart : AlertKind::OffPeakEnd, r);
    a.Title = begins ? QStringLiteral("Off-peak hours begin") : QStringLiteral("Off-peak hours end");
    a.Body = QStringLiteral("Limit now %1: %2 left").arg(Mb(r.FapMax), Mb(r.RemainingAllowance));
    return a;
}

Alert AllowanceBase(AlertKind kind, const TickResult &r, const AllowanceFigures &f)
{
    Alert a;
    a.Kind = kind;
    a.Now = r.Now;
    a.Allowance = f;
    return a;
}

Alert ProjectionAlert(const TickResult &r, const AllowanceFigures &f)
{
    Alert a = AllowanceBase(AlertKind::Projection, r, f);
    a.Title = QStringLiteral("Allowance will run out before the billing day");
    a.Body = QStringLiteral("At this cycle's daily average: %1 used by the billing day, %2, over the allowance of %3%4")
                 .arg(Gb(*f.Projected), Day(f.CycleEnd), Gb(f.Allowance),
                      f.RunOutAt ? QStringLiteral("; used up on %1").arg(Day(*f.RunOutAt)) : QString());
    return a;
}

Alert BudgetAlert(const TickResult &r, const AllowanceFigures &f)
{
    Alert a = AllowanceBase(AlertKind::Budget, r, f);
    a.Title = QStringLiteral("Daily budget passed");
    a.Body = QStringLiteral("%1 used today, over the daily budget of %2: %3 left for %4 %5")
                 .arg(Gb(f.UsedToday), Gb(f.DailyBudget), Gb(f.Left), QString::number(f.DaysLeft),
                      f.DaysLeft == 1 ? QStringLiteral("day") : QStringLiteral("days"));
    return a;
}

Alert AllowanceOutAlert(const TickResult &r, const AllowanceFigures &f)
{
    Alert a = AllowanceBase(AlertKind::AllowanceOut, r, f);
    a.Critical = true; // as a cut-off: the link is slow for the rest of the cycle
    a.Title = QStringLiteral("Allowance used up");
    a.Body = QStringLiteral("%1 used of %2: slowed until the billing day, %3, unless a top-up is added")
                 .arg(Gb(f.Used), Gb(f.Allowance), Day(f.CycleEnd));
    return a;
}

Alert AllowanceLevelAlert(const TickResult &r, const AllowanceFigures &f, int threshold)
{
    Alert a = AllowanceBase(AlertKind::AllowanceLevel, r, f);
    a.Threshold = threshold;
    a.Title = QStringLiteral("%1 % of the monthly allowance used").arg(threshold);
    a.Body = QStringLiteral("%1 used of %2: %3 left until %4").arg(Gb(f.Used), Gb(f.Allowance), Gb(f.Left), Day(f.CycleEnd));
    return a;
}

// One announcement for the highest threshold crossed; those below it count as announced. A
// threshold re-arms once the share has fallen `hysteresis` points below it.
int CrossedThreshold(const QList<int> &thresholds, int hysteresis, double share, QList<int> &announced)
{
    int crossed = 0;
    for (int t : thresholds) {
        if (announced.contains(t)) {
            if (share < t - hysteresis) announced.removeAll(t);
        } else if (share >= t) {
            announced.append(t);
            crossed = t;
        }
    }
    std::sort(announced.begin(), announced.end());
    return crossed;
}

Alert AllowanceBackAlert(const TickResult &r, const AllowanceFigures &f)
{
    Alert a = AllowanceBase(AlertKind::Lifted, r, f);
    a.Title = QStringLiteral("Full speed again");
    a.Body = QStringLiteral("%1 left of %2 until %3").arg(Gb(f.Left), Gb(f.Allowance), Day(f.CycleEnd));
    return a;
}

Alert FreeHoursAlert(const TickResult &r, const AllowanceFigures &f, bool begin)
{
    Alert a = AllowanceBase(begin ? AlertKind::FreeStart : AlertKind::FreeEnd, r, f);
    if (begin) {
        a.Title = QStringLiteral("Free hours begin");
        a.Body = QStringLiteral("Traffic does not count now: %1 left of %2").arg(Gb(f.Left), Gb(f.Allowance));
    } else {
        a.Title = QStringLiteral("Free hours end");
        a.Body = QStringLiteral("Traffic counts again: %1 left of %2, %3 used of today's budget of %4")
                     .arg(Gb(f.Left), Gb(f.Allowance), Gb(f.UsedToday), Gb(f.DailyBudget));
    }
    return a;
}

// What the per-device alerts say of the plan: the latest tick's figures.
Alert DeviceBase(AlertKind kind, const TickResult &plan, const LiveDevice &d, std::int64_t bytes, int threshold,
                 double now)
{
    Alert a = plan.Allowance ? AllowanceBase(kind, plan, *plan.Allowance) : Base(kind, plan);
    a.Now = now;
    a.Threshold = threshold;
    // A name is never empty for the user: the MAC, or the address the device is known by.
    const QString name = !d.Name.trimmed().isEmpty() ? d.Name.trimmed() : !d.Mac.isEmpty() ? d.Mac : d.Key;
    a.Device = AlertDevice{d.Mac, name, bytes};
    return a;
}

Alert DeviceDayAlert(const TickResult &plan, const LiveDevice &d, int gb, double now)
{
    Alert a = DeviceBase(AlertKind::DeviceDay, plan, d, d.DayDown + d.DayUp, gb, now);
    a.Title = QStringLiteral("%1 used %2 today").arg(a.Device->Name, Gb(a.Device->Bytes));
    a.Body = QStringLiteral("More than %1 GB in a day: %2 downloaded, %3 uploaded")
                 .arg(QLocale::system().toString(gb), Gb(d.DayDown), Gb(d.DayUp));
    return a;
}

Alert DeviceCycleAlert(const TickResult &plan, const LiveDevice &d, int percent, double now)
{
    const AllowanceFigures &f = *plan.Allowance;
    Alert a = DeviceBase(AlertKind::DeviceCycle, plan, d, d.CycleCounted, percent, now);
    const auto share = static_cast<int>(std::floor(100.0 * double(d.CycleCounted) / double(f.Allowance)));
    a.Title = QStringLiteral("%1 used %2 % of the allowance").arg(a.Device->Name).arg(share);
    a.Body = QStringLiteral("%1 counted since %2, of %3; the whole household has used %4")
                 .arg(Gb(d.CycleCounted), Day(f.CycleStart), Gb(f.Allowance), Gb(f.Used));
    return a;
}

// A device alert's memory as the settings file keeps it: the day, then the devices' keys (none
// holds a blank: MACs and addresses).
QString DeviceMemoryText(const QDate &day, const QStringList &keys)
{
    if (!day.isValid()) return QString();
    return (QStringList{day.toString(Qt::ISODate)} + keys).join(u' ');
}

void ReadDeviceMemory(const QString &text, QDate &day, QStringList &keys)
{
    QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    day = parts.isEmpty() ? QDate() : QDate::fromString(parts.takeFirst(), Qt::ISODate);
    keys = day.isValid() ? parts.mid(std::max<qsizetype>(0, parts.size() - kDeviceMemoryLimit)) : QStringList();
}

// The devices announced on a day (in a cycle), looked up by a set made at the first look-up of
// an evaluation: a full table past a threshold is a thousand look-ups in a thousand keys.
class Announced {
public:
    Announced(QDate &day, QStringList &keys) : day_(day), keys_(keys) {}

    // Whether `key` is to be announced now: once per `day`, the memory moving on to a new day first.
    bool First(const QString &key, const QDate &day)
    {
        if (day_ != day) {
            day_ = day;
            keys_.clear();
            index_.reset();
        }
        if (!index_) index_.emplace(keys_.cbegin(), keys_.cend());
        if (index_->contains(key)) return false;
        keys_.append(key);
        index_->insert(key);
        if (keys_.size() > kDeviceMemoryLimit) index_->remove(keys_.takeFirst());
        return true;
    }

private:
    QDate &day_;
    QStringList &keys_;
    std::optional<QSet<QString>> index_;
};

int RestrictionOf(const TickResult &r)
{
    return r.CutOff ? 2 : r.Throttled ? 1 : 0;
}

} // namespace

QString AlertKindName(AlertKind kind)
{
    switch (kind) {
    case AlertKind::ThrottleTime: return QStringLiteral("throttle-time");
    case AlertKind::CutOffTime: return QStringLiteral("cutoff-time");
    case AlertKind::Level: return QStringLiteral("level");
    case AlertKind::Throttled: return QStringLiteral("throttled");
    case AlertKind::CutOff: return QStringLiteral("cutoff");
    case AlertKind::Lifted: return QStringLiteral("lifted");
    case AlertKind::OffPeakStart: return QStringLiteral("offpeak-start");
    case AlertKind::OffPeakEnd: return QStringLiteral("offpeak-end");
    case AlertKind::Projection: return QStringLiteral("projection");
    case AlertKind::Budget: return QStringLiteral("budget");
    case AlertKind::AllowanceOut: return QStringLiteral("allowance-out");
    case AlertKind::FreeStart: return QStringLiteral("free-start");
    case AlertKind::FreeEnd: return QStringLiteral("free-end");
    case AlertKind::AllowanceLevel: return QStringLiteral("allowance-level");
    case AlertKind::DeviceDay: return QStringLiteral("device-day");
    case AlertKind::DeviceCycle: return QStringLiteral("device-cycle");
    case AlertKind::Test: break;
    }
    return QStringLiteral("test");
}

AlertSettings LoadAlertSettings(const QString &dir)
{
    const IniFile ini(IniPath(dir));
    AlertSettings s;
    auto minutes = [&](const QString &key, int def) {
        const int v = ini.ReadInteger(kSection, key, def);
        return v >= 1 ? v : def;
    };
    s.ThrottleTime = ini.ReadBool(kSection, QStringLiteral("ThrottleTime"), s.ThrottleTime);
    s.ThrottleMinutes = minutes(QStringLiteral("ThrottleMinutes"), s.ThrottleMinutes);
    s.CutOffTime = ini.ReadBool(kSection, QStringLiteral("CutOffTime"), s.CutOffTime);
    s.CutOffMinutes = minutes(QStringLiteral("CutOffMinutes"), s.CutOffMinutes);
    s.Levels = ini.ReadBool(kSection, QStringLiteral("Levels"), s.Levels);
    if (ini.ValueExists(kSection, QStringLiteral("LevelThresholds")))
        s.LevelThresholds = ParseLevelThresholds(ini.ReadString(kSection, QStringLiteral("LevelThresholds"), QString()));
    s.LevelHysteresis = std::max(0, ini.ReadInteger(kSection, QStringLiteral("LevelHysteresis"), s.LevelHysteresis));
    s.Throttled = ini.ReadBool(kSection, QStringLiteral("Throttled"), s.Throttled);
    s.CutOff = ini.ReadBool(kSection, QStringLiteral("CutOff"), s.CutOff);
    s.Lifted = ini.ReadBool(kSection, QStringLiteral("Lifted"), s.Lifted);
    s.OffPeak = ini.ReadBool(kSection, QStringLiteral("OffPeak"), s.OffPeak);
    s.Projection = ini.ReadBool(kSection, QStringLiteral("Projection"), s.Projection);
    s.Budget = ini.ReadBool(kSection, QStringLiteral("Budget"), s.Budget);
    s.AllowanceOut = ini.ReadBool(kSection, QStringLiteral("AllowanceOut"), s.AllowanceOut);
    s.FreeHours = ini.ReadBool(kSection, QStringLiteral("FreeHours"), s.FreeHours);
    s.AllowanceLevels = ini.ReadBool(kSection, QStringLiteral("AllowanceLevels"), s.AllowanceLevels);
    if (ini.ValueExists(kSection, QStringLiteral("AllowanceThresholds")))
        s.AllowanceThresholds =
            ParseLevelThresholds(ini.ReadString(kSection, QStringLiteral("AllowanceThresholds"), QString()));
    s.CommandTimeout = minutes(QStringLiteral("CommandTimeout"), s.CommandTimeout);
    const SectionValues values(ini, kSection);
    s.DeviceDayGb = values.Integer(NameOf(Key::DeviceDayGb), s.DeviceDayGb, 0, 100000);
    s.DeviceCyclePercent = values.Integer(NameOf(Key::DeviceCyclePercent), s.DeviceCyclePercent, 0, 1000);
    return s;
}

void SaveAlertSettings(const AlertSettings &s, const QString &dir)
{
    IniFile ini(IniPath(dir));
    auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    ini.SetString(kSection, QStringLiteral("ThrottleTime"), flag(s.ThrottleTime));
    ini.SetString(kSection, QStringLiteral("ThrottleMinutes"), QString::number(s.ThrottleMinutes));
    ini.SetString(kSection, QStringLiteral("CutOffTime"), flag(s.CutOffTime));
    ini.SetString(kSection, QStringLiteral("CutOffMinutes"), QString::number(s.CutOffMinutes));
    ini.SetString(kSection, QStringLiteral("Levels"), flag(s.Levels));
    ini.SetString(kSection, QStringLiteral("LevelThresholds"), LevelThresholdsText(s.LevelThresholds));
    ini.SetString(kSection, QStringLiteral("LevelHysteresis"), QString::number(s.LevelHysteresis));
    ini.SetString(kSection, QStringLiteral("Throttled"), flag(s.Throttled));
    ini.SetString(kSection, QStringLiteral("CutOff"), flag(s.CutOff));
    ini.SetString(kSection, QStringLiteral("Lifted"), flag(s.Lifted));
    ini.SetString(kSection, QStringLiteral("OffPeak"), flag(s.OffPeak));
    ini.SetString(kSection, QStringLiteral("Projection"), flag(s.Projection));
    ini.SetString(kSection, QStringLiteral("Budget"), flag(s.Budget));
    ini.SetString(kSection, QStringLiteral("AllowanceOut"), flag(s.AllowanceOut));
    ini.SetString(kSection, QStringLiteral("FreeHours"), flag(s.FreeHours));
    ini.SetString(kSection, QStringLiteral("AllowanceLevels"), flag(s.AllowanceLevels));
    ini.SetString(kSection, QStringLiteral("AllowanceThresholds"), LevelThresholdsText(s.AllowanceThresholds));
    ini.SetString(kSection, QStringLiteral("CommandTimeout"), QString::number(s.CommandTimeout));
    ini.SetString(SectionOf(Key::DeviceDayGb), NameOf(Key::DeviceDayGb), QString::number(s.DeviceDayGb));
    ini.SetString(SectionOf(Key::DeviceCyclePercent), NameOf(Key::DeviceCyclePercent),
                  QString::number(s.DeviceCyclePercent));
    ini.Save();
}

AlertMemory LoadAlertMemory(const QString &dir)
{
    const IniFile ini(IniPath(dir));
    AlertMemory m;
    m.Known = ini.ValueExists(kSection, QStringLiteral("Restriction"));
    if (m.Known) {
        m.ThrottleTimeAnnounced = ini.ReadBool(kSection, QStringLiteral("ThrottleTimeAnnounced"), false);
        m.CutOffTimeAnnounced = ini.ReadBool(kSection, QStringLiteral("CutOffTimeAnnounced"), false);
        m.LevelsAnnounced = ParseLevelThresholds(ini.ReadString(kSection, QStringLiteral("LevelsAnnounced"), QString()));
        m.Restriction = std::clamp(ini.ReadInteger(kSection, QStringLiteral("Restriction"), 0), 0, 2);
        m.OffPeak = ini.ReadBool(kSection, QStringLiteral("OffPeakNow"), false);
    }
    m.AllowanceKnown = ini.ValueExists(kSection, QStringLiteral("SlowedNow"));
    if (m.AllowanceKnown) {
        auto day = [&](const QString &key) {
            return QDate::fromString(ini.ReadString(kSection, key, QString()).trimmed(), Qt::ISODate);
        };
        m.ProjectionCycle = day(QStringLiteral("ProjectionAnnounced"));
        m.BudgetDay = day(QStringLiteral("BudgetAnnounced"));
        m.Slowed = ini.ReadBool(kSection, QStringLiteral("SlowedNow"), false);
        m.FreeHours = ini.ReadBool(kSection, QStringLiteral("FreeHoursNow"), false);
    }
    m.AllowanceLevelsKnown = ini.ValueExists(kSection, QStringLiteral("AllowanceLevelsAnnounced"));
    if (m.AllowanceLevelsKnown)
        m.AllowanceLevelsAnnounced =
            ParseLevelThresholds(ini.ReadString(kSection, QStringLiteral("AllowanceLevelsAnnounced"), QString()));
    ReadDeviceMemory(ini.ReadString(kSection, QStringLiteral("DeviceDayAnnounced"), QString()), m.DeviceDay,
                     m.DeviceDayAnnounced);
    ReadDeviceMemory(ini.ReadString(kSection, QStringLiteral("DeviceCycleAnnounced"), QString()), m.DeviceCycle,
                     m.DeviceCycleAnnounced);
    return m;
}

void SaveAlertMemory(const AlertMemory &m, const QString &dir)
{
    IniFile ini(IniPath(dir));
    auto flag = [](bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); };
    // Each plan kind's memory is written once it has a baseline, so that the other kind's first
    // tick still sets its own.
    if (m.Known) {
        ini.SetString(kSection, QStringLiteral("ThrottleTimeAnnounced"), flag(m.ThrottleTimeAnnounced));
        ini.SetString(kSection, QStringLiteral("CutOffTimeAnnounced"), flag(m.CutOffTimeAnnounced));
        ini.SetString(kSection, QStringLiteral("LevelsAnnounced"), LevelThresholdsText(m.LevelsAnnounced));
        ini.SetString(kSection, QStringLiteral("Restriction"), QString::number(m.Restriction));
        ini.SetString(kSection, QStringLiteral("OffPeakNow"), flag(m.OffPeak));
    }
    if (m.AllowanceKnown) {
        ini.SetString(kSection, QStringLiteral("ProjectionAnnounced"), m.ProjectionCycle.toString(Qt::ISODate));
        ini.SetString(kSection, QStringLiteral("BudgetAnnounced"), m.BudgetDay.toString(Qt::ISODate));
        ini.SetString(kSection, QStringLiteral("SlowedNow"), flag(m.Slowed));
        ini.SetString(kSection, QStringLiteral("FreeHoursNow"), flag(m.FreeHours));
    }
    if (m.AllowanceLevelsKnown)
        ini.SetString(kSection, QStringLiteral("AllowanceLevelsAnnounced"), LevelThresholdsText(m.AllowanceLevelsAnnounced));
    // The devices announced are MACs of the household: the file is then its owner's to read only.
    if (!m.DeviceDayAnnounced.isEmpty() || !m.DeviceCycleAnnounced.isEmpty()) ini.SetPrivate();
    if (m.DeviceDay.isValid())
        ini.SetString(kSection, QStringLiteral("DeviceDayAnnounced"), DeviceMemoryText(m.DeviceDay, m.DeviceDayAnnounced));
    if (m.DeviceCycle.isValid())
        ini.SetString(kSection, QStringLiteral("DeviceCycleAnnounced"),
                      DeviceMemoryText(m.DeviceCycle, m.DeviceCycleAnnounced));
    ini.Save();
}

QJsonObject AlertToJson(const Alert &a)
{
    QJsonObject o;
    o["kind"] = AlertKindName(a.Kind);
    o["title"] = a.Title;
    o["body"] = a.Body;
    o["urgency"] = a.Critical ? QStringLiteral("critical") : QStringLiteral("normal");
    if (a.Allowance) {
        const AllowanceFigures &f = *a.Allowance;
        o["used"] = double(f.Used);
        o["allowance"] = double(f.Allowance);
        o["left"] = double(f.Left);
        o["budget"] = double(f.DailyBudget);
        o["usedToday"] = double(f.UsedToday);
        if (f.Projected) o["projected"] = double(*f.Projected);
    } else {
        o["fapBytes"] = a.FapBytes;
        o["fapMax"] = a.FapMax;
        o["throttleLimit"] = a.ThrottleLimit;
    }
    if (a.Seconds) o["seconds"] = *a.Seconds;
    if (a.Kind == AlertKind::Level || a.Kind == AlertKind::AllowanceLevel || a.Device) o["threshold"] = a.Threshold;
    if (a.Device) {
        o["device"] = QJsonObject{{"mac", a.Device->Mac.isEmpty() ? QJsonValue() : QJsonValue(a.Device->Mac)},
                                  {"name", a.Device->Name},
                                  {"bytes", double(a.Device->Bytes)}};
    }
    if (a.Now != 0.0) o["time"] = FromDateTimeValue(a.Now).toString(Qt::ISODate);
    return o;
}

Alert SampleAlert()
{
    Alert a;
    a.Kind = AlertKind::Test;
    a.Title = QStringLiteral("Tarnwick test notification");
    a.Body = QStringLiteral("Throttle in 8 min at the current download rate: 23 MB left");
    a.Seconds = 8 * 60;
    return a;
}

AlertRules::AlertRules(AlertSettings settings, AlertMemory memory)
    : settings_(std::move(settings)), memory_(std::move(memory))
{
}

void AlertRules::SetSettings(const AlertSettings &settings)
{
    const AlertSettings before = settings_;
    settings_ = settings;
    // A threshold no longer chosen is forgotten, so that choosing it again starts afresh.
    memory_.LevelsAnnounced.removeIf([&](int t) { return !settings_.LevelThresholds.contains(t); });
    memory_.AllowanceLevelsAnnounced.removeIf([&](int t) { return !settings_.AllowanceThresholds.contains(t); });
    if (settings.DeviceDayGb != before.DeviceDayGb) memory_.DeviceDayAnnounced.clear();
    if (settings.DeviceCyclePercent != before.DeviceCyclePercent) memory_.DeviceCycleAnnounced.clear();
}

std::vector<Alert> AlertRules::EvaluateDevices(const LiveDevices &devices)
{
    std::vector<Alert> out;
    const int gb = settings_.DeviceDayGb;
    const int percent = settings_.DeviceCyclePercent;
    const std::optional<AllowanceFigures> &plan = planTick_.Allowance;
    const bool cycleRule = percent > 0 && plan && plan->Allowance > 0;
    if (gb <= 0 && !cycleRule) return out;
    // The local day the devices' day figures are of.
    const QDateTime at = devices.UnixTime > 0
                             ? QDateTime::fromMSecsSinceEpoch(std::llround(devices.UnixTime * 1000.0))
                             : FromDateTimeValue(planTick_.Now);
    const double now = ToDateTimeValue(at);
    const QDate today = at.date();
    const QDate cycle = cycleRule ? DayOfDateTime(plan->CycleStart) : QDate();
    const std::int64_t dayLimit = std::int64_t(gb) * kBytesPerDecimalGb;
    std::vector<Alert> cycleAlerts;
    Announced dayMemory(memory_.DeviceDay, memory_.DeviceDayAnnounced);
    Announced cycleMemory(memory_.DeviceCycle, memory_.DeviceCycleAnnounced);
    for (const LiveDevice &d : devices.Devices) {
        // The gateway's own traffic, and the devices past the table's bound, are nobody's.
        if (d.Key == QLatin1String("unattributed") || d.Key == QLatin1String("other") || d.Key.isEmpty()) continue;
        if (gb > 0 && today.isValid() && d.DayDown + d.DayUp > dayLimit
            && dayMemory.First(d.Key, today))
            out.push_back(DeviceDayAlert(planTick_, d, gb, now));
        if (cycleRule && double(d.CycleCounted) * 100.0 > double(percent) * double(plan->Allowance)
            && cycleMemory.First(d.Key, cycle))
            cycleAlerts.push_back(DeviceCycleAlert(planTick_, d, percent, now));
    }
    out.insert(out.end(), cycleAlerts.begin(), cycleAlerts.end());
    return out;
}

std::optional<std::int32_t> AlertRules::MinuteTimeToThrottle(const TickResult &r)
{
    lastMinute_.push_back({r.Now, r.Frames.TickDownBytes});
    // Ticks of more than a minute ago, or from before a jump of the clock backwards, are gone.
    const auto old = std::find_if(lastMinute_.begin(), lastMinute_.end(), [&](const Second &s) {
        const double age = (r.Now - s.Now) * 86400.0;
        return age < kSteadyMinute && age >= 0.0;
    });
    lastMinute_.erase(lastMinute_.begin(), old);
    if (lastMinute_.size() > 120) lastMinute_.erase(lastMinute_.begin(), lastMinute_.end() - 120);
    // Over a whole minute also before a minute has been seen: one busy second is not yet a rate.
    std::int64_t sum = 0;
    for (const Second &s : lastMinute_) sum += s.Down;
    const double rate = double(sum) / 60.0;
    const double net = double(r.FapRecharge) - rate;
    if (net >= 0 || r.FapBytes >= r.ThrottleLimit) return std::nullopt;
    const double seconds = std::ceil(double(r.ThrottleLimit - std::int64_t(r.FapBytes)) / -net);
    return static_cast<std::int32_t>(std::min(seconds, 2147483647.0));
}

bool AlertRules::TimeRule(bool enabled, int minutes, std::optional<std::int32_t> seconds, double now,
                          bool &announced, std::optional<double> &clearSince)
{
    const std::int64_t warn = std::int64_t(minutes) * 60;
    if (announced) {
        // No time (not filling toward the limit) counts as far above.
        if (!seconds || *seconds > 2 * warn) {
            if (!clearSince) clearSince = now;
            if ((now - *clearSince) * 86400.0 >= kSteadyMinute) {
                announced = false;
                clearSince.reset();
            }
        } else {
            clearSince.reset();
        }
    }
    if (announced || !seconds || *seconds >= warn) return false;
    announced = true;
    clearSince.reset();
    return enabled;
}

void AlertRules::EvaluateAllowance(const TickResult &r, const AllowanceFigures &f, std::vector<Alert> &out)
{
    if (!memory_.AllowanceKnown) {
        // The first allowance tick ever: a state that stands already is not a change. The
        // projection and the budget are not states: they are announced when they stand.
        memory_.AllowanceKnown = true;
        memory_.Slowed = f.Slowed;
        memory_.FreeHours = f.FreeHours;
    }
    const QDate cycle = DayOfDateTime(f.CycleStart);
    const QDate today = DayOfDateTime(r.Now);
    const bool counts = f.Allowance > 0;
    const double usedShare = counts ? 100.0 * double(f.Used) / double(f.Allowance) : 0.0;
    if (!memory_.AllowanceLevelsKnown) {
        memory_.AllowanceLevelsKnown = true;
        memory_.AllowanceLevelsAnnounced.clear();
        for (int t : settings_.AllowanceThresholds)
            if (counts && usedShare >= t) memory_.AllowanceLevelsAnnounced.append(t);
    }

    // Shares of the allowance used; a top-up or a new cycle lowers the share and re-arms them.
    if (counts) {
        const int crossed = CrossedThreshold(settings_.AllowanceThresholds, settings_.LevelHysteresis, usedShare,
                                             memory_.AllowanceLevelsAnnounced);
        // Used up is said by its own alert.
        if (crossed && !f.Slowed && settings_.AllowanceLevels) out.push_back(AllowanceLevelAlert(r, f, crossed));
    }

    // The projection: once per crossing; a new cycle, or an hour well below, re-arms it. While
    // the allowance is used up it has nothing to warn of; after a top-up it may have again.
    if (memory_.ProjectionCycle.isValid() && memory_.ProjectionCycle != cycle) {
        memory_.ProjectionCycle = QDate();
        projectionClearSince_.reset();
    }
    if (memory_.ProjectionCycle.isValid()) {
        const double margin = double(f.Allowance) * (1.0 - kProjectionMargin);
        if (f.Projected && double(*f.Projected) < margin) {
            if (!projectionClearSince_) projectionClearSince_ = r.Now;
            if ((r.Now - *projectionClearSince_) * 86400.0 >= kSteadyHour) {
                memory_.ProjectionCycle = QDate();
                projectionClearSince_.reset();
            }
        } else {
            projectionClearSince_.reset();
        }
    } else if (counts && !f.Slowed && f.Projected && *f.Projected > f.Allowance
               && f.CountedMinutes >= kProjectionMinutes - 1e-3) {
        memory_.ProjectionCycle = cycle;
        if (settings_.Projection) out.push_back(ProjectionAlert(r, f));
    }

    // Today's budget: once a day. Nothing while slowed: the allowance is out, not a day's share.
    if (counts && !f.Slowed && memory_.BudgetDay != today && f.UsedToday > f.DailyBudget) {
        memory_.BudgetDay = today;
        if (settings_.Budget) out.push_back(BudgetAlert(r, f));
    }

    // Used up, and given back by a top-up or a new cycle. The use only grows within a cycle, so
    // the change needs no steadying.
    if (f.Slowed != memory_.Slowed) {
        memory_.Slowed = f.Slowed;
        if (f.Slowed && settings_.AllowanceOut) out.push_back(AllowanceOutAlert(r, f));
        else if (!f.Slowed && settings_.Lifted) out.push_back(AllowanceBackAlert(r, f));
    }

    if (f.FreeHours != memory_.FreeHours) {
        memory_.FreeHours = f.FreeHours;
        if (settings_.FreeHours) out.push_back(FreeHoursAlert(r, f, f.FreeHours));
    }
}

std::vector<Alert> AlertRules::Evaluate(const TickResult &r)
{
    std::vector<Alert> out;
    planTick_ = r;
    if (r.Allowance) {
        // The bucket's figures are not this plan's: its rules sleep, and start afresh if it returns.
        throttleClearSince_.reset();
        cutOffClearSince_.reset();
        liftedSince_.reset();
        lastMinute_.clear();
        EvaluateAllowance(r, *r.Allowance, out);
        return out;
    }
    projectionClearSince_.reset();
    const int restriction = RestrictionOf(r);
    const double levelShare = r.ThrottleLimit > 0 ? 100.0 * r.FapBytes / r.ThrottleLimit : 0.0;

    if (!memory_.Known) {
        // The first tick ever: what stands already is not a crossing.
        memory_.Known = true;
        memory_.Restriction = restriction;
        memory_.OffPeak = r.OffPeak;
        for (int t : settings_.LevelThresholds)
            if (r.ThrottleLimit > 0 && levelShare >= t) memory_.LevelsAnnounced.append(t);
    }

    // The time rules speak only of a limit being approached: while it is already passed the
    // figure is the time until it ends.
    // The sooner of the two rates' times: a burst is warned of before the smoothed rate has caught up.
    auto toThrottle = r.NetRecharge < 0 && !r.Throttled ? r.TimeToThrottleSeconds : std::nullopt;
    if (const auto byMinute = MinuteTimeToThrottle(r); byMinute && !r.Throttled)
        toThrottle = toThrottle ? std::min(*toThrottle, *byMinute) : *byMinute;
    const auto toCutOff = r.NetRecharge < 0 && !r.CutOff ? r.TimeToCutOffSeconds : std::nullopt;
    if (TimeRule(settings_.ThrottleTime, settings_.ThrottleMinutes, toThrottle, r.Now, memory_.ThrottleTimeAnnounced,
                 throttleClearSince_))
        out.push_back(ThrottleTimeAlert(r, *toThrottle));
    if (TimeRule(settings_.CutOffTime, settings_.CutOffMinutes, toCutOff, r.Now, memory_.CutOffTimeAnnounced,
                 cutOffClearSince_))
        out.push_back(CutOffTimeAlert(r));

    if (r.ThrottleLimit > 0) {
        const int crossed =
            CrossedThreshold(settings_.LevelThresholds, settings_.LevelHysteresis, levelShare, memory_.LevelsAnnounced);
        if (crossed && settings_.Levels) out.push_back(LevelAlert(r, crossed));
    }

    // The throttle has no hysteresis of its own: a level held at the limit flips it every few
    // seconds. Its end is announced once it has stayed away for a minute; the cut-off's end is
    // announced at once, as the model's own hysteresis already steadies it.
    const int before = memory_.Restriction;
    if (restriction > before) {
        memory_.Restriction = restriction;
        liftedSince_.reset();
        if (restriction == 2 && settings_.CutOff) out.push_back(CutOffAlert(r));
        else if (restriction == 1 && settings_.Throttled) out.push_back(ThrottledAlert(r));
    } else if (restriction < before) {
        bool announce = before == 2;
        if (!announce) {
            if (!liftedSince_) liftedSince_ = r.Now;
            announce = (r.Now - *liftedSince_) * 86400.0 >= kSteadyMinute;
        }
        if (announce) {
            memory_.Restriction = restriction;
            liftedSince_.reset();
            if (settings_.Lifted) out.push_back(LiftedAlert(r, restriction == 1));
        }
    } else {
        liftedSince_.reset();
    }

    if (r.OffPeak != memory_.OffPeak) {
        memory_.OffPeak = r.OffPeak;
        if (settings_.OffPeak) out.push_back(OffPeakAlert(r, r.OffPeak));
    }
    return out;
}

} // namespace tarnwick
