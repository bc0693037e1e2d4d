// Regional formats: the general float text of the dialog, the "###," pattern of the window,
// parsing what the user typed, truncation, the date-time scale and durations.
#include "monitor/core/Formats.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>
#include <cmath>
#include <limits>

// Readable failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace tarnwick;

namespace {

// The two locales swap the roles of point and comma, so a separator fixed in the code fails in one
// of them.
const QLocale kC = QLocale::c();
const QLocale kGerman(QLocale::German, QLocale::Germany);

struct FloatCase {
    double value;
    const char *c;
    const char *german;
};

TEST(FormatGeneralFloat, FifteenDigitsTrimmedWithTheLocaleSeparator)
{
    // Fifteen significant digits are kept, without grouping. Plain notation reaches down to
    // 0.00001 and up to fifteen whole digits; beyond that an exponent without plus sign or padding
    // is used. The choice follows the rounding: 999999999999999.9 becomes 1E15, not sixteen plain
    // digits.
    const FloatCase cases[] = {
        {96888422.0 / 1048576, "92.3999996185303", "92,3999996185303"},
        {64592281.0 / 1048576, "61.5999994277954", "61,5999994277954"},
        {4096.0 / 1024, "4", "4"},
        {267386880.0 / 1048576, "255", "255"},
        {0.0, "0", "0"},
        {-2.5, "-2.5", "-2,5"},
        {1.0 / 3, "0.333333333333333", "0,333333333333333"},
        {0.00001, "0.00001", "0,00001"},
        {0.000001, "1E-6", "1E-6"},
        {0.0000123456, "0.0000123456", "0,0000123456"},
        {0.0000098765, "9.8765E-6", "9,8765E-6"},
        {123456789012345.0, "123456789012345", "123456789012345"},
        {1234567890123456.0, "1.23456789012346E15", "1,23456789012346E15"},
        {999999999999999.9, "1E15", "1E15"},
        {1e300, "1E300", "1E300"},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(FormatGeneralFloat(tc.value, kC), QString::fromLatin1(tc.c)) << tc.value;
        EXPECT_EQ(FormatGeneralFloat(tc.value, kGerman), QString::fromLatin1(tc.german)) << tc.value;
    }
}

TEST(FormatGrouped, RoundsGroupsAndShowsZeroAsEmpty)
{
    // Halves round away from zero: -1234.5 gives -1,235, where rounding to even would give -1,234.
    // Whatever rounds to zero is empty, so -0.4 never shows as "-0".
    const FloatCase cases[] = {
        {1234567, "1,234,567", "1.234.567"},
        {96888422, "96,888,422", "96.888.422"},
        {999.5, "1,000", "1.000"},
        {-1234.5, "-1,235", "-1.235"},
        {-0.5, "-1", "-1"},
        {123, "123", "123"},
        {0.5, "1", "1"},
        {0, "", ""},
        {0.3, "", ""},
        {-0.4, "", ""},
    };
    for (const auto &tc : cases) {
        EXPECT_EQ(FormatGrouped(tc.value, kC), QString::fromLatin1(tc.c)) << tc.value;
        EXPECT_EQ(FormatGrouped(tc.value, kGerman), QString::fromLatin1(tc.german)) << tc.value;
    }
    // Not a number is shown as empty too.
    EXPECT_EQ(FormatGrouped(std::numeric_limits<double>::quiet_NaN(), kC), QString());
}

TEST(ParseDecimal, AcceptsOnlyTheLocaleDecimalSeparator)
{
    EXPECT_EQ(ParseDecimal(QStringLiteral("61.6"), kC), 61.6);
    EXPECT_EQ(ParseDecimal(QStringLiteral(" 12.5 "), kC), 12.5);
    EXPECT_EQ(ParseDecimal(QStringLiteral("-3"), kC), -3.0);
    EXPECT_EQ(ParseDecimal(QStringLiteral("61,6"), kGerman), 61.6);
    EXPECT_EQ(ParseDecimal(QStringLiteral("0,5"), kGerman), 0.5);
    // Group separators are refused, not skipped, so "1,000" is no number. "nan" and "inf" are
    // refused although common number readers accept them.
    for (const char *bad : {"", "  ", "abc", "1,000", "61.6x", "nan", "inf"})
        EXPECT_FALSE(ParseDecimal(QString::fromLatin1(bad), kC)) << bad;
    // The point groups digits in German; skipping it would turn 61.6 into 616.
    EXPECT_FALSE(ParseDecimal(QStringLiteral("61.6"), kGerman));
}

TEST(ParseInteger, DecimalThirtyTwoBitWithBlanksAllowed)
{
    EXPECT_EQ(ParseInteger(QStringLiteral("7")), 7);
    EXPECT_EQ(ParseInteger(QStringLiteral(" -3 ")), -3);
    EXPECT_EQ(ParseInteger(QStringLiteral("+5")), 5);
    EXPECT_EQ(ParseInteger(QStringLiteral("2147483647")), 2147483647);
    // 2147483648 is one past the 32-bit maximum and must be refused, not wrapped. Only one sign
    // may stand before the digits, and blanks only around the number.
    for (const char *bad : {"", "x", "1.5", "2147483648", "+-5", "--5", "5 5", "0x10"})
        EXPECT_FALSE(ParseInteger(QString::fromLatin1(bad))) << bad;
}

TEST(TruncateToInt32, TowardZeroAndClampedOutsideTheRange)
{
    // Converting a double outside the integer's range is undefined in C++, so such values need
    // handling before the cast: they clamp to the nearer limit, and NaN gives 0.
    EXPECT_EQ(TruncateToInt32(1.9), 1);
    EXPECT_EQ(TruncateToInt32(-1.9), -1);
    EXPECT_EQ(TruncateToInt32(1e20), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(TruncateToInt32(-1e20), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
    // The plan figures of the defaults: 92.4 MB truncated, 61.6 MB floored.
    EXPECT_EQ(TruncateToInt32(92.4 * 1048576), 96888422);
    // 61.6 * 1048576 is 64592281.6. The lost fraction is why these byte counts read as
    // 92.3999996185303 and 61.5999994277954 MB in the first test.
    EXPECT_EQ(TruncateToInt32(std::floor(61.6 * 1048576)), 64592281);
}

TEST(DateTimeValue, DaysFromTheEndOf1899WithTimeOfDayAsFraction)
{
    // 30 December 1899 is day 0. 18:00 is three quarters of a day, and .75 is exact in binary, so
    // the values below can be compared for equality.
    EXPECT_EQ(ToDateTimeValue(QDateTime(QDate(1899, 12, 30), QTime(0, 0))), 0.0);
    const QDateTime t(QDate(2003, 9, 30), QTime(18, 0));
    EXPECT_EQ(ToDateTimeValue(t), 37894.75);
    EXPECT_EQ(FromDateTimeValue(37894.75), t);
    EXPECT_EQ(TimeOfDay(37894.75), 0.75);
    // The last millisecond of a day: the fraction is not exact in binary, so converting back must
    // round to the nearest millisecond or the time could come out one short.
    const QDateTime ms(QDate(2024, 5, 1), QTime(23, 59, 59, 999));
    EXPECT_EQ(FromDateTimeValue(ToDateTimeValue(ms)), ms);
    // The clock is read twice, so the values may differ; 1.0 / 86400 is one second.
    EXPECT_NEAR(NowDateTimeValue(), ToDateTimeValue(QDateTime::currentDateTime()), 1.0 / 86400);
}

TEST(FormatDuration, HoursUnlimitedTwoDigitFields)
{
    // Hours do not wrap into days: 90000 s is 25:00:00, and 360000 s widens the field to three
    // digits. 3725 is 3600 + 2 * 60 + 5.
    const struct {
        std::int32_t s;
        const char *text;
    } cases[] = {{0, "00:00:00"},   {3725, "01:02:05"},   {90000, "25:00:00"},
                 {360000, "100:00:00"}, {128, "00:02:08"}, {129, "00:02:09"}};
    for (const auto &tc : cases) EXPECT_EQ(FormatDuration(tc.s), QString::fromLatin1(tc.text)) << tc.s;
}

} // namespace
