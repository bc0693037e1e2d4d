/*
 * Moves the settings between tarnwick.ini, the shared state and the options view. Loading fills
 * state and view together and ends by crediting the bucket for the time since the last use, which
 * needs the stored fill, recharge rate and time stamp. Accepting the dialog walks a table of steps
 * that fixes the order of callbacks and writes. SaveLevel stores the fill and time stamp that the
 * next load starts from.
 */
#include "monitor/core/Settings.h"

#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Ipv6Settings.h"
#include "monitor/core/Plans.h"
#include "platform/IniFile.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The file name is appended as it stands, so a given dir must end with a separator.
QString SettingsPath(const QString &dir)
{
    return dir.isEmpty() ? SettingsFile() : dir + QStringLiteral("tarnwick.ini");
}

QString PlansDir(const QString &dir) { return dir.isEmpty() ? ProgramDirectory() : dir; }

// A count and entries that are not present read as the entries' default ("no ip defined").
QStringList ReadAddressList(const IniFile &ini, Key count, Key entries)
{
    // A negative count gives an empty list and a damaged large one stops at kMaxAddressEntries,
    // which also bounds the reserve below.
    const int n = std::clamp(ReadInteger(ini, count), 0, kMaxAddressEntries);
    const QString section = SectionOf(entries);
    const QString name = NameOf(entries);
    const QString missing = QString::fromLatin1(Setting(entries).Default);
    QStringList list;
    list.reserve(n);
    // A gap in the numbering keeps its place with the default text, so the list has exactly n
    // entries.
    for (int i = 0; i < n; ++i) list.append(ini.ReadString(section, name + QString::number(i), missing));
    return list;
}

QString GeneralText(double value, const QLocale &locale) { return FormatGeneralFloat(value, locale); }

// Whole seconds between two date-times, absolute. The scale carries milliseconds, so the
// difference is taken to the nearest millisecond first: 600 s apart must not come out as 599.999.
std::int64_t ElapsedSeconds(double lastShut, double now)
{
    const double ms = std::round(std::fabs(now - lastShut) * 86400000.0);
    // The test is negated so that NaN, which fails every comparison, lands here too and counts as
    // no time. An infinite or huge span gives the largest whole seconds; below 9.0e18 the cast to
    // 64 bits cannot overflow.
    if (!(ms < 9.0e18)) return std::isnan(ms) ? 0 : kInt64Max / 1000;
    return static_cast<std::int64_t>(ms) / 1000;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // The builtin returns true on overflow. Neither factor is zero then, so the two signs alone
    // tell which limit the true product passed.
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    // A subtraction can only overflow upwards when b is negative and downwards when it is
    // positive, so the sign of b picks the limit.
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? kInt64Max : kInt64Min;
}

} // namespace

// Time away drains the bucket. A fill of 10000000 at 4096 bytes per second after 600 s loses
// 2457600 and leaves 7542400; after an hour the credit is 14745600, more than the fill, and the
// result is 0. The steps saturate, so an absurd time stamp ends at a limit instead of wrapping
// round.
std::int32_t FillAfterCredit(std::int32_t fapBytes, std::int32_t fapRecharge, double lastShut, double now)
{
    const std::int64_t credit = SaturatingMul(ElapsedSeconds(lastShut, now), fapRecharge);
    const std::int64_t fill = SaturatingSub(fapBytes, credit);
    // A negative recharge raises the fill; the 32-bit maximum is as full as it gets.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(fill, 0, std::numeric_limits<std::int32_t>::max()));
}

// The given locale has the first say, and the fallback runs only when it rejects the text. "0,75"
// is then retried as "0.75", but "1.234,5" is not, since either sign could be the decimal point.
// What still cannot be read gives def, as an absent key does.
double ReadFloat(const IniFile &ini, const QString &section, const QString &key, double def, const QLocale &locale)
{
    if (!ini.ValueExists(section, key)) return def;
    const QString text = ini.ReadString(section, key, QString());
    if (const auto v = ParseDecimal(text, locale)) return *v;
    // Written under another locale: one kind of separator only, taken as the decimal point.
    if (!(text.contains(QLatin1Char('.')) && text.contains(QLatin1Char(',')))) {
        QString swapped = text;
        swapped.replace(QLatin1Char(','), QLatin1Char('.'));
        if (const auto v = ParseDecimal(swapped, QLocale::c())) return *v;
    }
    return def;
}

void WriteFloat(IniFile &ini, const QString &section, const QString &key, double value, const QLocale &locale)
{
    ini.WriteString(section, key, FormatGeneralFloat(value, locale));
}

double ReadFloat(const IniFile &ini, Key key, const QLocale &locale)
{
    const SettingKey &k = Setting(key);
    Q_ASSERT(k.Type == SettingType::Float);
    // The table's default is parsed under the C locale whatever the user's locale, because it is
    // program text and not something the user's system wrote.
    return ReadFloat(ini, SectionOf(key), NameOf(key), ParseDecimal(QString::fromLatin1(k.Default), QLocale::c()).value_or(0.0),
                     locale);
}

void WriteFloat(IniFile &ini, Key key, double value, const QLocale &locale)
{
    Q_ASSERT(Setting(key).Type == SettingType::Float);
    WriteFloat(ini, SectionOf(key), NameOf(key), value, locale);
}

QString CumulativeDownloadText(std::int32_t fapBytes, const QLocale &locale)
{
    // Bytes to MB in floating point, so the fraction is kept: 1572864 comes to 1.5.
    return GeneralText(fapBytes / 1048576.0, locale);
}

void LoadSettings(MonitorState &state, OptionsView &view, double now, const QString &dir, const QLocale &locale)
{
    // 1-2
    view.PlanNames = ReadPlanNames(PlansDir(dir));
    state.CutOffMargin = 1000000;

    IniFile::RemoveStaleTemporaries(SettingsPath(dir));
    view.FileFound = QFileInfo::exists(SettingsPath(dir));
    const IniFile ini(SettingsPath(dir));

    // 3 (a new settings file scales the chart to the traffic: a fixed scale leaves it blank at
    // the rates of a fast link; a file of an earlier version keeps its fixed scale)
    state.AutoAxis = view.FileFound ? ReadFlag(ini, Key::AutoAxis) : true;
    state.HistLength = ReadInteger(ini, Key::HistLength);
    view.CSpinEdit1 = state.HistLength;
    view.CheckBox7 = state.AutoAxis;

    // 4
    state.AutoStart = ReadFlag(ini, Key::AutoStart);
    view.CheckBox2 = state.AutoStart;
    view.CheckBox4 = ReadFlag(ini, Key::StartMinimized);
    state.OnTop = ReadFlag(ini, Key::OnTop);
    view.CheckBox3 = state.OnTop;
    const int plan = ReadInteger(ini, Key::Plan);
    // The plan names must be loaded by now, as the stored position is held against their number:
    // position 5 with three names gives -1, no plan chosen.
    view.PlanIndex = plan >= 0 && plan < view.PlanNames.size() ? plan : -1;
    view.CheckBox1 = ReadFlag(ini, Key::ShowOptions);

    // 5
    state.PingHost = ReadText(ini, Key::PingUrl);
    state.PingTimeout = ReadInteger(ini, Key::PingTimeout);
    state.PingTtl = ReadInteger(ini, Key::PingTtl);
    state.PingSize = ReadInteger(ini, Key::PingSize);
    view.Edit12 = state.PingHost;
    // The state holds milliseconds and the box whole seconds: 10000 shows as 10.
    view.Edit13 = QString::number(state.PingTimeout / 1000);
    view.Edit14 = QString::number(state.PingTtl);
    view.Edit15 = QString::number(state.PingSize);

    // 6-7 (capture has not started: no lock needed)
    view.CheckBox5 = ReadFlag(ini, Key::UseAll192);
    state.UseAll192 = view.CheckBox5;
    state.UseOffPeak = ReadFlag(ini, Key::UseOffPeak);
    view.CheckBox6 = state.UseOffPeak;

    // 8
    state.OffPeakStart = ReadFloat(ini, Key::OffPeakStart, locale);
    view.DateTimePicker1 = state.OffPeakStart;
    state.OffPeakEnd = ReadFloat(ini, Key::OffPeakEnd, locale);
    view.DateTimePicker2 = state.OffPeakEnd;

    // 9
    view.TrackBar1 = ReadInteger(ini, Key::Alpha);
    view.RadioButton1 = ReadFlag(ini, Key::TrayGraphic);

    // 10-12
    state.FapRecharge = ReadInteger(ini, Key::FapRecharge);
    state.FapMaxOnPeak = ReadInteger(ini, Key::FapMaxOnPeak);
    state.FapBytes = ReadInteger(ini, Key::FapBytes);
    state.FapMaxOffPeak = ReadInteger(ini, Key::FapMaxOffPeak);
    // Loading puts the on-peak limit in force whatever UseOffPeak says.
    state.FapMax = state.FapMaxOnPeak;
    state.ThrottleLimit = ReadInteger(ini, Key::ThrottleLimit);
    view.Edit16 = GeneralText(state.ThrottleLimit / 1048576.0, locale);
    // A stored -1 means an empty bucket. It has to be replaced here because the credit step, which
    // would also bring it to 0, is skipped when the last use is not known.
    if (state.FapBytes == -1) state.FapBytes = 0;

    // 13-14
    state.AdapterIndex = ReadInteger(ini, Key::Adapter);
    view.AdapterName = ReadText(ini, Key::AdapterName);
    // The lists go through the setters because these rebuild the packet handler's lookup sets too;
    // assigning the fields alone would leave the sets stale.
    state.SetLanIps(ReadAddressList(ini, Key::LanIpCount, Key::LanIps));
    state.SetIgnoredIps(ReadAddressList(ini, Key::IgnIpCount, Key::IgnIps));
    LoadIpv6Settings(state, ini);

    // 15-16
    view.Edit5 = GeneralText(state.FapRecharge / 1024.0, locale);
    view.Edit6 = GeneralText(state.FapMaxOnPeak / 1048576.0, locale);
    view.Edit17 = GeneralText(state.FapMaxOffPeak / 1048576.0, locale);
    view.AdapterIndex = state.AdapterIndex;

    // 17-18
    const double lastShut = ReadFloat(ini, Key::LastShut, locale);
    // A time stamp of -1 marks that no last use is known. The stored fill then stays as read, with
    // no credit.
    view.LastUseKnown = lastShut != -1.0;
    if (view.LastUseKnown) state.FapBytes = FillAfterCredit(state.FapBytes, state.FapRecharge, lastShut, now);
    // Shown after the credit, so the box agrees with the fill that counting goes on from.
    view.Edit11 = CumulativeDownloadText(state.FapBytes, locale);
}

const std::vector<AcceptRow> &AcceptanceRows()
{
    using S = AcceptStep;
    // The row order is the order of acceptance, and the keys of a row are written from left to
    // right. A row without keys only calls the callback. LanIpCount must stay ahead of the other
    // address keys, since writing it takes the copies they use.
    static const std::vector<AcceptRow> rows = {
        {S::TakeHistoryLength, {}},
        {S::TakeAutoAxis, {}},
        {S::WriteAutoAxis, {Key::AutoAxis}},
        {S::WriteHistoryLength, {Key::HistLength}},
        {S::OnTop, {Key::OnTop}},
        {S::ApplyOnTop, {}},
        {S::AutoStart, {Key::AutoStart}},
        {S::UseOffPeak, {Key::UseOffPeak}},
        {S::Ping, {Key::PingUrl, Key::PingTimeout, Key::PingTtl, Key::PingSize}},
        {S::Opacity, {Key::Alpha}},
        {S::StartMinimized, {Key::StartMinimized}},
        {S::UseAll192, {Key::UseAll192}},
        {S::ApplyOpacity, {}},
        {S::TakeUseAll192, {}},
        // The name beside the position, which stays as it always was written.
        {S::PlanFigures,
         {Key::ThrottleLimit, Key::FapRecharge, Key::FapMaxOnPeak, Key::FapMaxOffPeak, Key::Adapter, Key::AdapterName}},
        {S::AddressLists, {Key::LanIpCount, Key::IgnIpCount, Key::LanIps, Key::IgnIps}},
        {S::WindowChoices, {Key::ShowOptions, Key::Plan, Key::TrayGraphic}},
        {S::OffPeakTimes, {Key::OffPeakStart, Key::OffPeakEnd}},
        {S::TrayMode, {}},
    };
    return rows;
}

// The callback for a row runs before that row's keys are written. State and choices are held by
// reference, so what the callback changes in them is what gets saved. An empty callback is allowed
// and leaves only the writes.
void WriteAcceptedSettings(const MonitorState &state, const AcceptedChoices &choices,
                           const std::function<void(AcceptStep step)> &step, const QString &dir, const QLocale &locale)
{
    IniFile ini(SettingsPath(dir));
    ini.BeginUpdate();
    // The address lists as they stand when their counts are written, taken whole under the lock.
    QStringList lan;
    QStringList ignored;
    // Each key named in AcceptanceRows needs a case here; one without it stops a debug build at
    // the assertion and is not written in a release build.
    const auto write = [&](Key key) {
        switch (key) {
        case Key::AutoAxis: return WriteKey(ini, key, state.AutoAxis);
        case Key::HistLength: return WriteKey(ini, key, state.HistLength);
        case Key::OnTop: return WriteKey(ini, key, state.OnTop);
        case Key::AutoStart: return WriteKey(ini, key, state.AutoStart);
        case Key::UseOffPeak: return WriteKey(ini, key, state.UseOffPeak);
        case Key::PingUrl: return WriteKey(ini, key, state.PingHost);
        case Key::PingTimeout: return WriteKey(ini, key, state.PingTimeout);
        case Key::PingTtl: return WriteKey(ini, key, state.PingTtl);
        case Key::PingSize: return WriteKey(ini, key, state.PingSize);
        case Key::Alpha: return WriteKey(ini, key, std::int32_t{choices.TrackBar1});
        case Key::StartMinimized: return WriteKey(ini, key, choices.CheckBox4);
        case Key::UseAll192: return WriteKey(ini, key, choices.CheckBox5);
        case Key::ThrottleLimit: return WriteKey(ini, key, state.ThrottleLimit);
        case Key::FapRecharge: return WriteKey(ini, key, state.FapRecharge);
        case Key::FapMaxOnPeak: return WriteKey(ini, key, state.FapMaxOnPeak);
        case Key::FapMaxOffPeak: return WriteKey(ini, key, state.FapMaxOffPeak);
        case Key::Adapter: return WriteKey(ini, key, state.AdapterIndex);
        case Key::AdapterName: return WriteKey(ini, key, choices.AdapterName);
        case Key::LanIpCount: {
            {
                // Both lists are copied under one lock, so the counts and entries written later
                // agree with each other, and the lock is not held while the file is written.
                std::lock_guard lock(state.CounterLock);
                lan = state.LanIps;
                ignored = state.IgnoredIps;
            }
            return WriteKey(ini, key, static_cast<std::int32_t>(lan.size()));
        }
        case Key::IgnIpCount: return WriteKey(ini, key, static_cast<std::int32_t>(ignored.size()));
        case Key::LanIps: return WriteEntries(ini, key, lan);
        case Key::IgnIps: return WriteEntries(ini, key, ignored);
        case Key::ShowOptions: return WriteKey(ini, key, choices.CheckBox1);
        case Key::Plan: return WriteKey(ini, key, std::int32_t{choices.PlanIndex});
        case Key::TrayGraphic: return WriteKey(ini, key, choices.RadioButton1);
        case Key::OffPeakStart: return WriteFloat(ini, key, state.OffPeakStart, locale);
        case Key::OffPeakEnd: return WriteFloat(ini, key, state.OffPeakEnd, locale);
        default: Q_ASSERT_X(false, "WriteAcceptedSettings", "a key the acceptance does not write"); return;
        }
    };
    for (const AcceptRow &row : AcceptanceRows()) {
        if (step) step(row.Step);
        for (Key key : row.Writes) write(key);
    }
    ini.EndUpdate();
}

// The fill and its time stamp belong together: a fresh fill beside an old stamp would make the
// next load credit the same stretch of time twice.
void SaveLevel(std::int32_t fapBytes, double now, const QString &dir, const QLocale &locale)
{
    IniFile ini(SettingsPath(dir));
    ini.BeginUpdate();
    WriteFloat(ini, Key::LastShut, now, locale);
    WriteKey(ini, Key::FapBytes, fapBytes);
    ini.EndUpdate();
}

int ResolveAdapterIndex(int index, const QString &name, const QStringList &deviceNames)
{
    // The name wins over the position, because positions shift as devices come and go: index 1
    // with name "eth1" in the list "lo", "eth0", "eth1" gives 2. Of equal names the first is
    // taken.
    if (!name.isEmpty()) {
        const qsizetype at = deviceNames.indexOf(name);
        if (at >= 0) return static_cast<int>(at);
    }
    // With no name, or one not in the list, the index comes back unchecked, so it may be -1 or
    // past the end of deviceNames.
    return index;
}

} // namespace tarnwick
