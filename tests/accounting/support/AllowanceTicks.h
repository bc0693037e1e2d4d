// Ticks and plans for the allowance meter's tests: a day by its ISO date, a local date-time
// value, a monthly plan, a tick of given bytes and rate, and a minute of the history's scale.
#pragma once

#include "monitor/accounting/AllowanceMeter.h"

#include <QDate>
#include <QString>
#include <cstdint>

namespace tarnwick::test {

inline QDate D(const char *iso) { return QDate::fromString(QString::fromLatin1(iso), Qt::ISODate); }

// A local date-time value: the day plus hours and minutes.
inline double At(const char *day, int hour = 0, int minute = 0, int second = 0)
{
    return DateTimeOfDay(D(day)) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

inline AllowancePlan Plan(std::int64_t gb, int billingDay = 1, bool uploads = true, FreeHours free = {})
{
    AllowancePlan p;
    p.Kind = PlanKind::MonthlyAllowance;
    p.AllowanceBytes = gb * kBytesPerGb;
    p.BillingDay = billingDay;
    p.UploadsCount = uploads;
    p.Free = free;
    return p;
}

inline TickResult Tick(double now, std::int32_t down = 0, std::int32_t up = 0, std::int32_t rate = 0)
{
    TickResult r;
    r.Now = now;
    r.Frames.TickDownBytes = down;
    r.Frames.TickUpBytes = up;
    r.Rates.DownRateSmoothed = rate;
    return r;
}

inline std::int64_t MinuteOf(const char *day, int hour = 0, int minute = 0)
{
    return QDate(1970, 1, 1).daysTo(D(day)) * 1440 + hour * 60 + minute;
}

} // namespace tarnwick::test
