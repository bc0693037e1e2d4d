#include "monitor/update/Timeutils.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <cmath>
#include <cstdlib>

namespace tarnwick {

namespace {

constexpr double kEpochValue = 25569.0 + 3.0 / 24.0; // 1970-01-01 03:00:00 as a date-time value
constexpr double kMsPerDay = 86400000.0;

QDate DayZero() { return QDate(1899, 12, 30); }

// The long time format of the locale without its time-zone field: the reminder line is local
// time, and a zone name would not read back on every system.
QString LongTimeFormat(const QLocale &locale)
{
    QString f = locale.timeFormat(QLocale::LongFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*t+\\s*"));
    // Only a "t" outside quoted literals is the zone field; the locales in use quote none.
    f.replace(zone, QStringLiteral(" "));
    return f.trimmed();
}

QString ShortTimeFormat(const QLocale &locale)
{
    QString f = locale.timeFormat(QLocale::ShortFormat);
    static const QRegularExpression zone(QStringLiteral("\\s*t+\\s*"));
    f.replace(zone, QStringLiteral(" "));
    return f.trimmed();
}

bool HasTwoDigitYear(const QString &dateFormat)
{
    return dateFormat.contains(QLatin1String("yy")) && !dateFormat.contains(QLatin1String("yyyy"));
}

// Qt reads "yy" as 19yy; the platform's conversion takes the century that puts the year within
// fifty years of the reference year.
QDate WindowYear(const QDate &date, int referenceYear)
{
    const int yy = date.year() % 100;
    int year = referenceYear - referenceYear % 100 + yy;
    if (year > referenceYear + 49) year -= 100;
    else if (year <= referenceYear - 50) year += 100;
    return QDate(year, date.month(), date.day());
}

} // namespace

double DateTimeValueOf(const QDateTime &localTime)
{
    const QDateTime t = localTime.toLocalTime();
    return static_cast<double>(DayZero().daysTo(t.date())) + t.time().msecsSinceStartOfDay() / kMsPerDay;
}

std::int64_t EpochSeconds(double dateTime)
{
    const double ms = std::round(std::fabs(dateTime - kEpochValue) * kMsPerDay);
    return static_cast<std::int64_t>(ms) / 1000;
}

QString FormatRegionalDateTime(const QDateTime &moment, const QLocale &locale)
{
    const QDateTime t = moment.toLocalTime();
    const QString date = locale.toString(t.date(), locale.dateFormat(QLocale::ShortFormat));
    if (t.time().msecsSinceStartOfDay() == 0) return date;
    return date + QLatin1Char(' ') + locale.toString(t.time(), LongTimeFormat(locale));
}

std::optional<QDateTime> ParseRegionalDateTime(const QString &text, const QLocale &locale, int referenceYear)
{
    const QString s = text.trimmed();
    if (s.isEmpty()) return std::nullopt;
    const QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    const QStringList timeFormats{LongTimeFormat(locale), ShortTimeFormat(locale)};

    auto finish = [&](QDate date, QTime time) -> std::optional<QDateTime> {
        if (!date.isValid() || !time.isValid()) return std::nullopt;
        if (HasTwoDigitYear(dateFormat)) date = WindowYear(date, referenceYear);
        return QDateTime(date, time);
    };

    // A date, optionally followed by a time.
    const qsizetype blank = s.indexOf(QLatin1Char(' '));
    for (qsizetype cut = blank; cut >= 0; cut = s.indexOf(QLatin1Char(' '), cut + 1)) {
        const QDate date = locale.toDate(s.left(cut), dateFormat);
        if (!date.isValid()) continue;
        const QString rest = s.mid(cut + 1).trimmed();
        for (const QString &tf : timeFormats) {
            const QTime time = locale.toTime(rest, tf);
            if (time.isValid()) return finish(date, time);
        }
    }
    const QDate dateOnly = locale.toDate(s, dateFormat);
    if (dateOnly.isValid()) return finish(dateOnly, QTime(0, 0));

    // A time alone: day 0 of the date-time scale.
    for (const QString &tf : timeFormats) {
        const QTime time = locale.toTime(s, tf);
        if (time.isValid()) return QDateTime(DayZero(), time);
    }
    return std::nullopt;
}

} // namespace tarnwick
