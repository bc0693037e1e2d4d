/*
 * Converts numbers and date-times between their stored values and the text or scales used
 * elsewhere, with no state kept between calls. The two number formatters get plain digits from
 * std::to_chars, which ignores any locale, and then put in the separators of the QLocale they were
 * given. The date-time functions share a day count whose whole part is always the floor, so the
 * fraction is a time of day from 0 up to 1 even before day zero. The minute functions shift that
 * scale to the Unix epoch.
 */
#include "monitor/core/Formats.h"

#include "platform/IniFile.h"

#include <QDate>
#include <QTime>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarnwick {

namespace {

constexpr double kMsPerDay = 86400000.0;

// The epoch of the date-time scale.
QDate DayZero() { return QDate(1899, 12, 30); }

// Digits of a value already rounded to a whole number, without sign.
std::string WholeDigits(double rounded)
{
    // The largest double has 309 digits before the point, so fixed notation always fits.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(rounded), std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

QString TrimmedBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
    return text.mid(begin, end - begin);
}

} // namespace

QString FormatGrouped(double value, const QLocale &locale)
{
    // std::to_chars would write letters for these, and the grouping loop would treat them as
    // digits.
    if (!std::isfinite(value)) return QString();
    // Half away from zero, as the display always rounded.
    const double rounded = std::round(value);
    // Also catches the negative zero that -0.4 rounds to, so no "-0" appears.
    if (rounded == 0.0) return QString();

    const std::string digits = WholeDigits(rounded);
    const QString group = locale.groupSeparator();
    QString out;
    out.reserve(static_cast<qsizetype>(digits.size() + digits.size() / 3 * group.size() + 1));
    if (rounded < 0) out += QLatin1Char('-');
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes in where a multiple of three digits remains: 1234567 has n = 7, so
        // before i = 1 and i = 4.
        if (i != 0 && (n - i) % 3 == 0) out += group;
        out += QLatin1Char(digits[i]);
    }
    return out;
}

QString FormatGeneralFloat(double value, const QLocale &locale)
{
    if (std::isnan(value)) return QStringLiteral("NAN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    if (value == 0.0) return QStringLiteral("0");

    // 15 significant digits, rounded once, by the shortest exact route the library has.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    const std::string sci(buf, res.ptr);          // [-]d.ddddddddddddddde[+-]xx
    const bool negative = sci.front() == '-';
    const std::size_t ePos = sci.find('e');
    std::string mantissa;
    for (std::size_t i = negative ? 1 : 0; i < ePos; ++i)
        if (sci[i] != '.') mantissa += sci[i];
    int exponent = 0;
    // std::from_chars refuses a leading '+', so it is stepped over; a '-' is read as part of the
    // number.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

    const QString sep = locale.decimalPoint();
    QString out;
    if (negative) out += QLatin1Char('-');
    const int nd = static_cast<int>(mantissa.size());
    // The exponent comes from the already rounded text: 999999999999999.9 rounds up to
    // 1.00000000000000e+15 and so prints as "1E15".
    if (exponent >= -5 && exponent < 15) {
        if (exponent >= 0) {
            // Puts back the whole-number zeros stripped from the mantissa: 1200 has mantissa "12"
            // and exponent 3, so two zeros follow.
            for (int i = 0; i <= exponent; ++i) out += QLatin1Char(i < nd ? mantissa[i] : '0');
            if (nd > exponent + 1) {
                out += sep;
                out += QString::fromLatin1(mantissa.data() + exponent + 1, nd - exponent - 1);
            }
        } else {
            out += QLatin1Char('0');
            out += sep;
            // For 0.00012 the exponent is -4, giving three zeros before "12".
            out += QString(-exponent - 1, QLatin1Char('0'));
            out += QString::fromLatin1(mantissa.data(), nd);
        }
    } else {
        out += QLatin1Char(mantissa[0]);
        if (nd > 1) {
            out += sep;
            out += QString::fromLatin1(mantissa.data() + 1, nd - 1);
        }
        out += QLatin1Char('E');
        if (exponent < 0) out += QLatin1Char('-');
        out += QString::number(std::abs(exponent));
    }
    return out;
}

std::optional<double> ParseDecimal(const QString &text, const QLocale &locale)
{
    const QString t = TrimmedBlanks(text);
    if (t.isEmpty()) return std::nullopt;
    QLocale strict = locale;
    // Set on a copy, so the caller's locale keeps its options. With a comma as group separator,
    // "1,500" gives nothing instead of 1500.
    strict.setNumberOptions(strict.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = strict.toDouble(t, &ok);
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int32_t> ParseInteger(const QString &text)
{
    return ParseWholeNumber(text);
}

std::int32_t TruncateToInt32(double value)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for values
    // that don't fit.
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

double ToDateTimeValue(const QDateTime &localTime)
{
    const QDateTime t = localTime.toLocalTime();
    const double days = static_cast<double>(DayZero().daysTo(t.date()));
    // The clock reading over a nominal 24 hours: 31 December 1899 18:00 gives 1.75.
    return days + t.time().msecsSinceStartOfDay() / kMsPerDay;
}

QDateTime FromDateTimeValue(double value)
{
    if (!std::isfinite(value)) return QDateTime();
    // Floor, not truncation: -0.25 becomes day -1 with fraction 0.75, which is 29 December 1899
    // 18:00.
    double days = std::floor(value);
    auto ms = static_cast<qint64>(std::llround((value - days) * kMsPerDay));
    // A fraction just below 1 can round to a full day, which QTime can't hold, so it becomes
    // midnight of the next day.
    if (ms >= static_cast<qint64>(kMsPerDay)) {
        ms -= static_cast<qint64>(kMsPerDay);
        days += 1;
    }
    // Must come before the cast to qint64, which a huge double would overflow.
    if (std::fabs(days) > 1e9) return QDateTime();
    const QDate date = DayZero().addDays(static_cast<qint64>(days));
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

double NowDateTimeValue() { return ToDateTimeValue(QDateTime::currentDateTime()); }

double TimeOfDay(double value) { return value - std::floor(value); }

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kUnixEpochDay = 25569; // 1970-01-01 on the date-time scale

std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // Division drops toward zero; -1 / 60000 gives 0, and this step makes it -1, the minute that
    // contains it.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

} // namespace

std::int64_t MinuteOfDateTime(double dateTime)
{
    // Rounding to milliseconds first keeps a minute's start, stored slightly low as a double, from
    // falling into the minute before.
    const double ms = std::floor(dateTime * 86400000.0 + 0.5);
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e15) return 0;
    return FloorDiv(static_cast<std::int64_t>(ms), 60000) - kUnixEpochDay * kMinutesPerDay;
}

double DateTimeOfMinute(std::int64_t minute)
{
    return static_cast<double>(minute + kUnixEpochDay * kMinutesPerDay) / kMinutesPerDay;
}

QString FormatDuration(std::int32_t seconds)
{
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    std::int64_t s = seconds;
    QString out;
    if (s < 0) {
        out += QLatin1Char('-');
        s = -s;
    }
    // Hours don't roll over into days: 360000 gives "100:00:00".
    const std::int64_t hours = s / 3600;
    const std::int64_t rest = s - hours * 3600;
    const std::int64_t minutes = rest / 60;
    const std::int64_t secs = rest - minutes * 60;
    const auto two = [](std::int64_t v) {
        return v < 10 ? QLatin1Char('0') + QString::number(v) : QString::number(v);
    };
    out += two(hours) + QLatin1Char(':') + two(minutes) + QLatin1Char(':') + two(secs);
    return out;
}

} // namespace tarnwick
