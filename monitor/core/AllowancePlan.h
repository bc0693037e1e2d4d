// The kind of plan the provider sells, and the figures of a monthly allowance: the [Allowance]
// section of tarnwick.ini and the same figures in a plan of plans.ini. A file without the section
// is a recharging bucket, as every settings file written before the section existed.
//
// Allowances are in decimal gigabytes (1 GB = 1,000,000,000 bytes), as providers bill them.
#pragma once

#include <QDate>
#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>

namespace tarnwick {

class IniFile;

enum class PlanKind { Bucket, MonthlyAllowance };

inline constexpr std::int64_t kBytesPerGb = 1000000000;
inline constexpr int kLastDayOfMonth = 0; // the billing day "last day"

// A daily window of local wall-clock time whose traffic does not count. Start == End is no window;
// Start > End runs past midnight (23:00-07:00). Minutes of the day, 0..1439.
struct FreeHours {
    int StartMinute = 0;
    int EndMinute = 0;

    bool Any() const { return StartMinute != EndMinute; }
    // Whether a minute of the day (0..1439) lies in the window: from Start, up to but not including End.
    bool Contains(int minuteOfDay) const;
    // Minutes of one day inside the window (0 for none; a clock change is not counted).
    int MinutesPerDay() const;
    bool operator==(const FreeHours &) const = default;
};

struct AllowancePlan {
    PlanKind Kind = PlanKind::Bucket;
    std::int64_t AllowanceBytes = 0;       // 0: not set, never "used up"
    int BillingDay = 1;                    // 1..31 (29-31: the last day of a shorter month), or kLastDayOfMonth
    bool UploadsCount = true;
    FreeHours Free;                        // none by default
    // Top-ups bought in the cycle that starts on TopUpCycle; they end with that cycle.
    QDate TopUpCycle;
    std::int64_t TopUpBytes = 0;

    bool operator==(const AllowancePlan &) const = default;
};

// Texts of the file and the dialog.
// "allowance" or "monthly" (any case) is a monthly allowance; anything else a bucket.
PlanKind ParsePlanKind(const QString &text);
QString PlanKindText(PlanKind kind); // "bucket", "allowance"
// "1".."31" or "last" (any case, blanks around allowed); nothing for anything else.
std::optional<int> ParseBillingDay(const QString &text);
QString BillingDayText(int day);
// "HH:MM-HH:MM" (blanks allowed, 24:00 not); "", "none" or "off" is no window. Nothing when malformed.
std::optional<FreeHours> ParseFreeHours(const QString &text);
QString FreeHoursText(const FreeHours &free); // "" for none
// Decimal gigabytes ("100", "12.5"; a comma is taken as the decimal point), 0..1,000,000; bytes.
std::optional<std::int64_t> ParseGigabytes(const QString &text);
QString GigabytesText(std::int64_t bytes); // "100", "12.5" (up to 3 decimals, no grouping)
// A figure shown to the user: decimal gigabytes with two decimals in `locale`'s format, "54.88 GB".
QString AllowanceGigabytes(std::int64_t bytes, const QLocale &locale);

// Reads the section ("kind", "allowance", "billingday", "uploads", "freehours", "topupcycle",
// "topups"); a missing value gives its default, and so does a malformed one, which is reported
// (Notices) naming the file, section, key and value.
AllowancePlan ReadAllowancePlan(const IniFile &ini);
// The section of tarnwick.ini in `dir` (SettingsDirectory() when empty).
AllowancePlan LoadAllowancePlan(const QString &dir = QString());
// Writes the whole section in one save of the file. Throws IniWriteError when refused.
void SaveAllowancePlan(const AllowancePlan &plan, const QString &dir = QString());

// The figures of plan `index` of plans.ini in `dir` (ProgramDirectory() when empty): the keys
// "Kind", "Allowance", "BillingDay", "Uploads", "FreeHours" of section "Plan<index>". Nothing when
// the plan has no kind or is a bucket; malformed figures give the defaults.
std::optional<AllowancePlan> ReadPlanAllowance(int index, const QString &dir = QString());

} // namespace tarnwick
