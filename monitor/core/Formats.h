// Regional formats of the user interface and of the settings file, and the date-time scale.
// The user's formats come from a QLocale (the system's by default; tests pass their own).
// File and protocol formats never go through the C library's locale-dependent functions.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick {

// "###," pattern: rounded to the nearest whole number, groups of three digits with the locale's
// group separator, a leading "-" for negatives, no decimals; a value that comes out as 0 is "".
QString FormatGrouped(double value, const QLocale &locale = QLocale::system());

// General float format: at most 15 significant digits, trailing zeros and a needless decimal
// point dropped, no grouping, the locale's decimal separator; fixed notation when the magnitude
// is at least 0.00001 and has at most 15 digits before the point, exponent notation otherwise.
// 96888422.0 / 1048576 -> "92.3999996185303"; 4096.0 / 1024 -> "4".
QString FormatGeneralFloat(double value, const QLocale &locale = QLocale::system());

// Locale-aware parsing of what the user typed. Surrounding blanks are allowed; anything else
// that is not a number gives nothing.
std::optional<double> ParseDecimal(const QString &text, const QLocale &locale = QLocale::system());
std::optional<std::int32_t> ParseInteger(const QString &text);

// Converts to a 32-bit integer by dropping the fraction (toward zero); values beyond the 32-bit
// range are clamped to it.
std::int32_t TruncateToInt32(double value);

// Date-times are day counts from 30 December 1899 00:00, local time; the fraction is the time of day.
double ToDateTimeValue(const QDateTime &localTime);
QDateTime FromDateTimeValue(double value);
double NowDateTimeValue();
double TimeOfDay(double value); // value - floor(value)
// Minutes since 1970-01-01 00:00 local time of a date-time value, rounded down to the minute
// (the scale of the usage history and of the allowance's cycle), and the value of a minute's start.
std::int64_t MinuteOfDateTime(double dateTime);
double DateTimeOfMinute(std::int64_t minute);

// Hours, minutes and seconds joined by ":", each at least two digits: 3725 -> "01:02:05".
QString FormatDuration(std::int32_t seconds);

} // namespace tarnwick
