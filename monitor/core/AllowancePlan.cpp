/*
 * Converts the figures of a data plan between ini text and an AllowancePlan, in both directions.
 * Both readers go through ReadFigures, which hands the text of a key to a parser that returns
 * nothing for a malformed value, so that the default stands in. ReadAllowancePlan then adds the
 * top-ups, which are not read for a catalogue plan. SaveAllowancePlan writes with the matching
 * text functions, so their output has to stay readable by the parsers.
 */
#include "monitor/core/AllowancePlan.h"

#include "monitor/core/Core.h"
#include "monitor/core/SettingsValues.h"
#include "platform/IniFile.h"

#include <QRegularExpression>
#include <cmath>

namespace tarnwick {

namespace {


constexpr int kMinutesPerDay = 1440;
// Bounds the product in ParseGigabytes: 1,000,000 GB are 10^15 bytes, which fit std::int64_t and
// which a double still holds exactly.
constexpr double kMaxGigabytes = 1000000.0;

QString IniPath(const QString &dir)
{
    // The name is appended without a separator, so a non-empty dir has to end in a slash.
    return dir.isEmpty() ? SettingsFile() : dir + QStringLiteral("tarnwick.ini");
}

std::optional<int> ParseClock(const QString &text)
{
    static const QRegularExpression clock(QStringLiteral("^\\s*(\\d{1,2}):(\\d{2})\\s*$"));
    const auto m = clock.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const int h = m.captured(1).toInt();
    const int min = m.captured(2).toInt();
    // 24:00 is refused here, so a window that lasts until midnight is written with the end 00:00,
    // as in 23:00-00:00. The pattern lets hours have one digit but not minutes: "7:05" gives 425,
    // "7:5" nothing.
    if (h > 23 || min > 59) return std::nullopt;
    return h * 60 + min;
}

QString ClockText(int minute)
{
    return QStringLiteral("%1:%2").arg(minute / 60, 2, 10, QLatin1Char('0')).arg(minute % 60, 2, 10, QLatin1Char('0'));
}

// The kind and the figures of a plan, as the settings file and the catalogue write them alike
// (keys are matched without regard to case: "allowance" here, "Allowance" in a catalogue plan);
// a missing or malformed figure keeps its default.
AllowancePlan ReadFigures(const IniFile &ini, const QString &section)
{
    AllowancePlan plan;
    const SectionValues values(ini, section);
    plan.Kind = values.Parsed<PlanKind>(
        NameOf(Key::AllowanceKind), PlanKind::Bucket,
        [](const QString &text) -> std::optional<PlanKind> {
            // Tested by name because ParsePlanKind answers Bucket for every text it does not know;
            // relying on it alone would accept a misspelt kind as a bucket instead of treating it
            // as malformed.
            if (text.compare(QStringLiteral("bucket"), Qt::CaseInsensitive) == 0) return PlanKind::Bucket;
            if (ParsePlanKind(text) == PlanKind::MonthlyAllowance) return PlanKind::MonthlyAllowance;
            return std::nullopt;
        },
        QStringLiteral("not \"allowance\" or \"bucket\""), QStringLiteral("a recharging bucket"));
    // An allowance of 0 is what a bucket's section holds; for a monthly allowance it would never
    // slow, which no plan does.
    const bool monthly = plan.Kind == PlanKind::MonthlyAllowance;
    // Has to follow the reading of Kind, which decides whether 0 is acceptable.
    plan.AllowanceBytes = values.Parsed<std::int64_t>(
        NameOf(Key::Allowance), 0,
        [monthly](const QString &text) -> std::optional<std::int64_t> {
            const auto bytes = ParseGigabytes(text);
            if (!bytes || (monthly && *bytes == 0)) return std::nullopt;
            return bytes;
        },
        QStringLiteral("not a number of gigabytes above 0 (like 100 or 12.5)"), QStringLiteral("no allowance"));
    plan.BillingDay = values.Parsed<int>(NameOf(Key::BillingDay), 1, ParseBillingDay,
                                         QStringLiteral("not a day from 1 to 31 or \"last\""), QStringLiteral("1"));
    plan.UploadsCount = values.Flag(Key::Uploads);
    plan.Free = values.Parsed<FreeHours>(NameOf(Key::FreeHours), FreeHours{}, ParseFreeHours,
                                         QStringLiteral("not a span of the day like 23:00-07:00"),
                                         QStringLiteral("no free hours"));
    return plan;
}

} // namespace

bool FreeHours::Contains(int minuteOfDay) const
{
    if (!Any()) return false;
    if (StartMinute < EndMinute) return minuteOfDay >= StartMinute && minuteOfDay < EndMinute;
    // Past midnight the window is two pieces of the same day, hence "or": for 23:00-07:00 (1380
    // and 420), minute 1400 passes the first test, 100 the second, and 720 neither.
    return minuteOfDay >= StartMinute || minuteOfDay < EndMinute;
}

int FreeHours::MinutesPerDay() const
{
    if (!Any()) return 0;
    // The wrapped case adds the piece before midnight to the one after it: 23:00-07:00 gives 1440
    // - 1380 + 420 = 480.
    return StartMinute < EndMinute ? EndMinute - StartMinute : kMinutesPerDay - StartMinute + EndMinute;
}

PlanKind ParsePlanKind(const QString &text)
{
    const QString t = text.trimmed().toLower();
    return t == QStringLiteral("allowance") || t == QStringLiteral("monthly") ? PlanKind::MonthlyAllowance : PlanKind::Bucket;
}

QString PlanKindText(PlanKind kind)
{
    return kind == PlanKind::MonthlyAllowance ? QStringLiteral("allowance") : QStringLiteral("bucket");
}

std::optional<int> ParseBillingDay(const QString &text)
{
    const QString t = text.trimmed();
    if (t.compare(QStringLiteral("last"), Qt::CaseInsensitive) == 0) return kLastDayOfMonth;
    static const QRegularExpression digits(QStringLiteral("^\\d{1,2}$"));
    // Keeps out signs, which toInt would accept.
    if (!digits.match(t).hasMatch()) return std::nullopt;
    const int day = t.toInt();
    // 29 to 31 fall on the month's last day in shorter months (BillingDate).
    if (day < 1 || day > 31) return std::nullopt;
    return day;
}

QString BillingDayText(int day)
{
    return day == kLastDayOfMonth ? QStringLiteral("last") : QString::number(day);
}

std::optional<FreeHours> ParseFreeHours(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.compare(QStringLiteral("none"), Qt::CaseInsensitive) == 0
        || t.compare(QStringLiteral("off"), Qt::CaseInsensitive) == 0)
        return FreeHours{};
    const QStringList parts = t.split(QLatin1Char('-'));
    if (parts.size() != 2) return std::nullopt;
    const auto start = ParseClock(parts[0]);
    const auto end = ParseClock(parts[1]);
    if (!start || !end) return std::nullopt;
    // Equal times such as 08:00-08:00 are accepted, but Any() is then false, so they count as no
    // window and are saved as an empty text.
    return FreeHours{*start, *end};
}

QString FreeHoursText(const FreeHours &free)
{
    if (!free.Any()) return QString();
    return ClockText(free.StartMinute) + QLatin1Char('-') + ClockText(free.EndMinute);
}

std::optional<std::int64_t> ParseGigabytes(const QString &text)
{
    QString t = text.trimmed();
    // A comma is never a thousands separator: "1,000" is one gigabyte, and "1,000.5" is refused
    // for its two points.
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    // Decimal digits with at most one point among them ("12", "12.5", "12.", ".5"), nothing else.
    int digits = 0, points = 0;
    for (QChar c : t) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ++digits;
        else if (c == QLatin1Char('.')) ++points;
        else return std::nullopt;
    }
    if (digits == 0 || points > 1) return std::nullopt;
    bool ok = false;
    const double gb = t.toDouble(&ok);
    if (!ok || !std::isfinite(gb) || gb < 0 || gb > kMaxGigabytes) return std::nullopt;
    // Rounds to the nearest byte, so that a binary fraction just below the typed decimal does not
    // lose one.
    return static_cast<std::int64_t>(std::llround(gb * double(kBytesPerGb)));
}

QString GigabytesText(std::int64_t bytes)
{
    // Whole megabytes shown as up to three decimals of a gigabyte, trailing zeros dropped.
    QString text = QString::number(double(bytes) / double(kBytesPerGb), 'f', 3);
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    // The point stops the loop above, so zeros of the whole part survive: "100.000" shrinks to
    // "100." and then to "100", while "12.500" ends as "12.5".
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
    return text;
}

QString AllowanceGigabytes(std::int64_t bytes, const QLocale &locale)
{
    // For display only: ParseGigabytes refuses the unit, and the locale may group digits.
    return locale.toString(double(bytes) / double(kBytesPerGb), 'f', 2) + QStringLiteral(" GB");
}

AllowancePlan ReadAllowancePlan(const IniFile &ini)
{
    AllowancePlan plan = ReadFigures(ini, SectionOf(Key::AllowanceKind));
    const SectionValues values(ini, SectionOf(Key::TopUpCycle));
    const QDate cycle = values.Parsed<QDate>(
        NameOf(Key::TopUpCycle), QDate(),
        [](const QString &text) -> std::optional<QDate> {
            const QDate d = QDate::fromString(text, Qt::ISODate);
            if (!d.isValid()) return std::nullopt;
            return d;
        },
        QStringLiteral("not a date like 2026-12-01"), QStringLiteral("no top-ups"));
    const std::int64_t topUps = values.Parsed<std::int64_t>(NameOf(Key::TopUps), 0, ParseGigabytes,
                                                            QStringLiteral("not a number of gigabytes (like 10 or 2.5)"),
                                                            QStringLiteral("no top-ups"));
    // Top-ups belong to a cycle, so without a valid date the amount is dropped and TopUpBytes
    // stays 0, even if the file holds a figure.
    if (cycle.isValid()) {
        plan.TopUpCycle = cycle;
        plan.TopUpBytes = topUps;
    }
    return plan;
}

AllowancePlan LoadAllowancePlan(const QString &dir)
{
    return ReadAllowancePlan(IniFile(IniPath(dir)));
}

void SaveAllowancePlan(const AllowancePlan &plan, const QString &dir)
{
    IniFile ini(IniPath(dir));
    ini.BeginUpdate();
    WriteKey(ini, Key::AllowanceKind, PlanKindText(plan.Kind));
    WriteKey(ini, Key::Allowance, GigabytesText(plan.AllowanceBytes));
    WriteKey(ini, Key::BillingDay, BillingDayText(plan.BillingDay));
    WriteKey(ini, Key::Uploads, plan.UploadsCount);
    WriteKey(ini, Key::FreeHours, FreeHoursText(plan.Free));
    WriteKey(ini, Key::TopUpCycle, plan.TopUpCycle.isValid() ? plan.TopUpCycle.toString(Qt::ISODate) : QString());
    // Cleared together with the date, so that no amount stays behind without its cycle.
    WriteKey(ini, Key::TopUps, plan.TopUpCycle.isValid() ? GigabytesText(plan.TopUpBytes) : QString());
    ini.EndUpdate();
}

std::optional<AllowancePlan> ReadPlanAllowance(int index, const QString &dir)
{
    const IniFile ini((dir.isEmpty() ? ProgramDirectory() : dir) + QStringLiteral("plans.ini"));
    const QString section = QStringLiteral("Plan") + QString::number(index);
    AllowancePlan plan = ReadFigures(ini, section);
    // A missing or malformed kind has already become Bucket in ReadFigures, so this one test
    // covers those cases as well as a real bucket.
    if (plan.Kind != PlanKind::MonthlyAllowance) return std::nullopt;
    return plan;
}

} // namespace tarnwick
