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

const QString kSystem = QStringLiteral("System");
const QString kPing = QStringLiteral("Ping");
const QString kAlpha = QStringLiteral("Alpha");
const QString kTray = QStringLiteral("Tray");
const QString kLanIps = QStringLiteral("LANIPS");
const QString kIgnIps = QStringLiteral("IGNIPS");
const QString kNoIp = QStringLiteral("no ip defined");

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

QString SettingsPath(const QString &dir)
{
    return dir.isEmpty() ? SettingsFile() : dir + QStringLiteral("tarnwick.ini");
}

QString PlansDir(const QString &dir) { return dir.isEmpty() ? ProgramDirectory() : dir; }

QString EntryKey(int i) { return QStringLiteral("IP") + QString::number(i); }

QStringList ReadAddressList(const IniFile &ini, const QString &countKey, const QString &section)
{
    const int n = std::clamp(ini.ReadInteger(kSystem, countKey, 0), 0, kMaxAddressEntries);
    QStringList list;
    list.reserve(n);
    for (int i = 0; i < n; ++i) list.append(ini.ReadString(section, EntryKey(i), kNoIp));
    return list;
}

QString GeneralText(double value, const QLocale &locale) { return FormatGeneralFloat(value, locale); }

// Whole seconds between two date-times, absolute. The scale carries milliseconds, so the
// difference is taken to the nearest millisecond first: 600 s apart must not come out as 599.999.
std::int64_t ElapsedSeconds(double lastShut, double now)
{
    const double ms = std::round(std::fabs(now - lastShut) * 86400000.0);
    if (!(ms < 9.0e18)) return std::isnan(ms) ? 0 : kInt64Max / 1000;
    return static_cast<std::int64_t>(ms) / 1000;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b)
{
    std::int64_t r = 0;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? kInt64Max : kInt64Min;
}

} // namespace

std::int32_t FillAfterCredit(std::int32_t fapBytes, std::int32_t fapRecharge, double lastShut, double now)
{
    const std::int64_t credit = SaturatingMul(ElapsedSeconds(lastShut, now), fapRecharge);
    const std::int64_t fill = SaturatingSub(fapBytes, credit);
    // A negative recharge raises the fill; the 32-bit maximum is as full as it gets.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(fill, 0, std::numeric_limits<std::int32_t>::max()));
}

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

QString CumulativeDownloadText(std::int32_t fapBytes, const QLocale &locale)
{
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
    state.AutoAxis = ini.ReadBool(kSystem, QStringLiteral("autoaxis"), !view.FileFound);
    state.HistLength = ini.ReadInteger(kSystem, QStringLiteral("histlenght"), 60);
    view.CSpinEdit1 = state.HistLength;
    view.CheckBox7 = state.AutoAxis;

    // 4
    state.AutoStart = ini.ReadBool(kSystem, QStringLiteral("AutoStart"), false);
    view.CheckBox2 = state.AutoStart;
    view.CheckBox4 = ini.ReadBool(kSystem, QStringLiteral("sm"), false);
    state.OnTop = ini.ReadBool(kSystem, QStringLiteral("OnTop"), false);
    view.CheckBox3 = state.OnTop;
    const int plan = ini.ReadInteger(kSystem, QStringLiteral("Plan"), 0);
    view.PlanIndex = plan >= 0 && plan < view.PlanNames.size() ? plan : -1;
    view.CheckBox1 = ini.ReadBool(kSystem, QStringLiteral("ShowOptions"), true);

    // 5
    state.PingHost = ini.ReadString(kPing, QStringLiteral("url"), DefaultPingHost());
    state.PingTimeout = ini.ReadInteger(kPing, QStringLiteral("timeout"), 10000);
    state.PingTtl = ini.ReadInteger(kPing, QStringLiteral("ttl"), 64);
    state.PingSize = ini.ReadInteger(kPing, QStringLiteral("size"), 32);
    view.Edit12 = state.PingHost;
    view.Edit13 = QString::number(state.PingTimeout / 1000);
    view.Edit14 = QString::number(state.PingTtl);
    view.Edit15 = QString::number(state.PingSize);

    // 6-7 (capture has not started: no lock needed)
    view.CheckBox5 = ini.ReadBool(kSystem, QStringLiteral("use192"), true);
    state.UseAll192 = view.CheckBox5;
    state.UseOffPeak = ini.ReadBool(kSystem, QStringLiteral("useop"), false);
    view.CheckBox6 = state.UseOffPeak;

    // 8
    state.OffPeakStart = ReadFloat(ini, kSystem, QStringLiteral("opst"), 0.0, locale);
    view.DateTimePicker1 = state.OffPeakStart;
    state.OffPeakEnd = ReadFloat(ini, kSystem, QStringLiteral("opet"), 0.0, locale);
    view.DateTimePicker2 = state.OffPeakEnd;

    // 9
    view.TrackBar1 = ini.ReadInteger(kAlpha, QStringLiteral("alpha"), 255);
    view.RadioButton1 = ini.ReadBool(kTray, QStringLiteral("type"), true);

    // 10-12
    state.FapRecharge = ini.ReadInteger(kSystem, QStringLiteral("faprecharge"), 4096);
    state.FapMaxOnPeak = ini.ReadInteger(kSystem, QStringLiteral("fapmaxonp"), 96888422);
    state.FapBytes = ini.ReadInteger(kSystem, QStringLiteral("fapbytes"), 0);
    state.FapMaxOffPeak = ini.ReadInteger(kSystem, QStringLiteral("fapmaxoffp"), 267386880);
    state.FapMax = state.FapMaxOnPeak;
    state.ThrottleLimit = ini.ReadInteger(kSystem, QStringLiteral("tsht"), 64592281);
    view.Edit16 = GeneralText(state.ThrottleLimit / 1048576.0, locale);
    if (state.FapBytes == -1) state.FapBytes = 0;

    // 13-14
    state.AdapterIndex = ini.ReadInteger(kSystem, QStringLiteral("adapter"), -1);
    view.AdapterName = ini.ReadString(kSystem, QStringLiteral("adaptername"), QString());
    state.SetLanIps(ReadAddressList(ini, QStringLiteral("lanIPCount"), kLanIps));
    state.SetIgnoredIps(ReadAddressList(ini, QStringLiteral("ignIPCount"), kIgnIps));
    LoadIpv6Settings(state, ini);

    // 15-16
    view.Edit5 = GeneralText(state.FapRecharge / 1024.0, locale);
    view.Edit6 = GeneralText(state.FapMaxOnPeak / 1048576.0, locale);
    view.Edit17 = GeneralText(state.FapMaxOffPeak / 1048576.0, locale);
    view.AdapterIndex = state.AdapterIndex;

    // 17-18
    const double lastShut = ReadFloat(ini, kSystem, QStringLiteral("lastshut"), -1.0, locale);
    view.LastUseKnown = lastShut != -1.0;
    if (view.LastUseKnown) state.FapBytes = FillAfterCredit(state.FapBytes, state.FapRecharge, lastShut, now);
    view.Edit11 = CumulativeDownloadText(state.FapBytes, locale);
}

void WriteAcceptedSettings(const MonitorState &state, const AcceptedChoices &choices,
                           const std::function<void(int step)> &step, const QString &dir, const QLocale &locale)
{
    IniFile ini(SettingsPath(dir));
    ini.BeginUpdate();
    const auto at = [&](int n) {
        if (step) step(n);
    };
    const auto flag = [&](const QString &section, const char *key, bool value) {
        ini.WriteBool(section, QString::fromLatin1(key), value);
    };
    const auto integer = [&](const QString &section, const char *key, std::int32_t value) {
        ini.WriteInteger(section, QString::fromLatin1(key), value);
    };

    at(1);
    at(2);
    at(3);
    flag(kSystem, "autoaxis", state.AutoAxis);
    at(4);
    integer(kSystem, "histlenght", state.HistLength);
    at(5);
    flag(kSystem, "OnTop", state.OnTop);
    at(6);
    at(7);
    flag(kSystem, "AutoStart", state.AutoStart);
    at(8);
    flag(kSystem, "useop", state.UseOffPeak);
    at(9);
    ini.WriteString(kPing, QStringLiteral("url"), state.PingHost);
    integer(kPing, "timeout", state.PingTimeout);
    integer(kPing, "ttl", state.PingTtl);
    integer(kPing, "size", state.PingSize);
    at(10);
    integer(kAlpha, "alpha", choices.TrackBar1);
    at(11);
    flag(kSystem, "sm", choices.CheckBox4);
    at(12);
    flag(kSystem, "use192", choices.CheckBox5);
    at(13);
    at(14);
    at(15);
    integer(kSystem, "tsht", state.ThrottleLimit);
    integer(kSystem, "faprecharge", state.FapRecharge);
    integer(kSystem, "fapmaxonp", state.FapMaxOnPeak);
    integer(kSystem, "fapmaxoffp", state.FapMaxOffPeak);
    integer(kSystem, "adapter", state.AdapterIndex);
    // Beside the position, which stays as it always was written.
    ini.WriteString(kSystem, QStringLiteral("adaptername"), choices.AdapterName);
    at(16);
    QStringList lan;
    QStringList ignored;
    {
        std::lock_guard lock(state.CounterLock);
        lan = state.LanIps;
        ignored = state.IgnoredIps;
    }
    integer(kSystem, "lanIPCount", static_cast<std::int32_t>(lan.size()));
    integer(kSystem, "ignIPCount", static_cast<std::int32_t>(ignored.size()));
    for (int i = 0; i < lan.size(); ++i) ini.WriteString(kLanIps, EntryKey(i), lan[i]);
    for (int i = 0; i < ignored.size(); ++i) ini.WriteString(kIgnIps, EntryKey(i), ignored[i]);
    at(17);
    flag(kSystem, "ShowOptions", choices.CheckBox1);
    integer(kSystem, "plan", choices.PlanIndex);
    flag(kTray, "type", choices.RadioButton1);
    at(18);
    WriteFloat(ini, kSystem, QStringLiteral("opst"), state.OffPeakStart, locale);
    WriteFloat(ini, kSystem, QStringLiteral("opet"), state.OffPeakEnd, locale);
    at(19);
    ini.EndUpdate();
}

void SaveLevel(std::int32_t fapBytes, double now, const QString &dir, const QLocale &locale)
{
    IniFile ini(SettingsPath(dir));
    ini.BeginUpdate();
    WriteFloat(ini, kSystem, QStringLiteral("lastshut"), now, locale);
    ini.WriteInteger(kSystem, QStringLiteral("fapbytes"), fapBytes);
    ini.EndUpdate();
}

int ResolveAdapterIndex(int index, const QString &name, const QStringList &deviceNames)
{
    if (!name.isEmpty()) {
        const qsizetype at = deviceNames.indexOf(name);
        if (at >= 0) return static_cast<int>(at);
    }
    return index;
}

} // namespace tarnwick
