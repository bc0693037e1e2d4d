// Time helpers of the update check: the second count of the reminder comparison and the
// reminder moment as the user's regional format writes and reads it.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick {

// Date-time value (days since 1899-12-30, local time, fraction = time of day) of a local moment.
double DateTimeValueOf(const QDateTime &localTime);

// Whole seconds between the date-time value and 1970-01-01 03:00:00, without sign; fractions of
// a second dropped after rounding to the millisecond, so that a value holding an exact second is
// never counted one short through floating-point error.
std::int64_t EpochSeconds(double dateTime);

// The regional date-time text: the short date format, a blank and the long time format (without
// a time-zone field); the time is left out when it is exactly midnight.
QString FormatRegionalDateTime(const QDateTime &moment, const QLocale &locale);

// Reads a date, optionally followed by a time, or a time alone (at least hours and minutes; its
// date is 1899-12-30, day 0), in the locale's short date and long or short time formats. A
// two-digit year is taken within the hundred years around referenceYear (as the platform's
// conversion does), so that a date written with the short format reads back as the same day.
std::optional<QDateTime> ParseRegionalDateTime(const QString &text, const QLocale &locale, int referenceYear);

} // namespace tarnwick
