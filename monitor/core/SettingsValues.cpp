#include "monitor/core/SettingsValues.h"

#include "monitor/core/Notices.h"
#include "platform/IniFile.h"

#include <QFileInfo>
#include <QLocale>
#include <array>

namespace tarnwick {

namespace {

using T = SettingType;

constexpr std::array<SettingKey, 44> kTable = {{
    // a file without it keeps its fixed scale; no file at all scales to the traffic (LoadSettings)
    {Key::AutoAxis, "System", "autoaxis", T::Flag, "0"},
    {Key::HistLength, "System", "histlenght", T::Integer, "60"},
    {Key::AutoStart, "System", "AutoStart", T::Flag, "0"},
    {Key::StartMinimized, "System", "sm", T::Flag, "0"},
    {Key::OnTop, "System", "OnTop", T::Flag, "0"},
    {Key::Plan, "System", "plan", T::Integer, "0"},
    {Key::ShowOptions, "System", "ShowOptions", T::Flag, "1"},
    {Key::PingUrl, "Ping", "url", T::Text, TARNWICK_PING_HOST},
    {Key::PingTimeout, "Ping", "timeout", T::Integer, "10000"}, // milliseconds
    {Key::PingTtl, "Ping", "ttl", T::Integer, "64"},
    {Key::PingSize, "Ping", "size", T::Integer, "32"},
    {Key::UseAll192, "System", "use192", T::Flag, "1"},
    {Key::UseOffPeak, "System", "useop", T::Flag, "0"},
    {Key::OffPeakStart, "System", "opst", T::Float, "0"}, // date-time values
    {Key::OffPeakEnd, "System", "opet", T::Float, "0"},
    {Key::Alpha, "Alpha", "alpha", T::Integer, "255"},
    {Key::TrayGraphic, "Tray", "type", T::Flag, "1"},
    {Key::FapRecharge, "System", "faprecharge", T::Integer, "4096"}, // bytes per second
    {Key::FapMaxOnPeak, "System", "fapmaxonp", T::Integer, "96888422"},
    {Key::FapBytes, "System", "fapbytes", T::Integer, "0"}, // -1 is read as 0
    {Key::FapMaxOffPeak, "System", "fapmaxoffp", T::Integer, "267386880"},
    {Key::ThrottleLimit, "System", "tsht", T::Integer, "64592281"},
    {Key::Adapter, "System", "adapter", T::Integer, "-1"},
    {Key::AdapterName, "System", "adaptername", T::Text, ""},
    {Key::LanIpCount, "System", "lanIPCount", T::Count, "0"},
    {Key::IgnIpCount, "System", "ignIPCount", T::Count, "0"},
    {Key::LanIps, "LANIPS", "IP", T::Entries, "no ip defined"},
    {Key::IgnIps, "IGNIPS", "IP", T::Entries, "no ip defined"},
    {Key::LastShut, "System", "lastshut", T::Float, "-1"}, // -1: the time of last use is unknown
    {Key::Ipv6Count, "IPv6", "count", T::Switch, "1"},
    {Key::Ipv6AdapterPrefixes, "IPv6", "adapterprefixes", T::Switch, "1"},
    {Key::Ipv6LocalCount, "IPv6", "localcount", T::Count, "0"},
    {Key::Ipv6Local, "IPv6", "local", T::Entries, ""}, // empty entries are skipped
    {Key::Ipv6IgnoredCount, "IPv6", "ignoredcount", T::Count, "0"},
    {Key::Ipv6Ignored, "IPv6", "ignored", T::Entries, ""},
    {Key::AllowanceKind, "Allowance", "kind", T::Text, "bucket"}, // or "allowance"
    {Key::Allowance, "Allowance", "allowance", T::Text, "0"},     // decimal gigabytes
    {Key::BillingDay, "Allowance", "billingday", T::Text, "1"},   // 1..31 or "last"
    {Key::Uploads, "Allowance", "uploads", T::Switch, "1"},
    {Key::FreeHours, "Allowance", "freehours", T::Text, ""},      // "23:00-07:00", "" for none
    {Key::TopUpCycle, "Allowance", "topupcycle", T::Text, ""},    // first day of the top-ups' cycle
    {Key::TopUps, "Allowance", "topups", T::Text, ""},            // decimal gigabytes
    {Key::DeviceDayGb, "Alerts", "devicedaygb", T::Integer, "0"},         // decimal gigabytes a day; 0: off
    {Key::DeviceCyclePercent, "Alerts", "devicecyclepercent", T::Integer, "0"}, // % of the allowance; 0: off
}};

constexpr bool InKeyOrder()
{
    for (std::size_t i = 0; i < kTable.size(); ++i)
        if (static_cast<std::size_t>(kTable[i].Id) != i) return false;
    return true;
}
static_assert(InKeyOrder(), "the settings table lists every key once, in the order of Key");
static_assert(kTable.back().Id == Key::DeviceCyclePercent);

// Serves flags as well as numbers: "4096" gives 4096, while a flag's "1" gives 1, which ReadFlag
// turns into true. Default text that does not parse counts as 0.
std::int32_t IntegerDefault(const SettingKey &k) { return ParseWholeNumber(QString::fromLatin1(k.Default)).value_or(0); }

} // namespace

std::span<const SettingKey> SettingsTable() { return kTable; }

// A plain index without a range check, which holds because InKeyOrder has proved that row i
// belongs to key i.
const SettingKey &Setting(Key key) { return kTable[static_cast<std::size_t>(key)]; }

QString SectionOf(Key key) { return QString::fromLatin1(Setting(key).Section); }

QString NameOf(Key key) { return QString::fromLatin1(Setting(key).Name); }

QString EntryName(Key list, int index)
{
    Q_ASSERT(Setting(list).Type == SettingType::Entries);
    return NameOf(list) + QString::number(index);
}

// For Flag rows only. A Switch row belongs to SectionValues::Flag, which also knows the
// spelled-out forms and reports what it cannot use.
bool ReadFlag(const IniFile &ini, Key key)
{
    const SettingKey &k = Setting(key);
    Q_ASSERT(k.Type == SettingType::Flag);
    return ini.ReadBool(SectionOf(key), NameOf(key), IntegerDefault(k) != 0);
}

std::int32_t ReadInteger(const IniFile &ini, Key key)
{
    const SettingKey &k = Setting(key);
    Q_ASSERT(k.Type == SettingType::Integer || k.Type == SettingType::Count);
    return ini.ReadInteger(SectionOf(key), NameOf(key), IntegerDefault(k));
}

QString ReadText(const IniFile &ini, Key key)
{
    const SettingKey &k = Setting(key);
    Q_ASSERT(k.Type == SettingType::Text);
    return ini.ReadString(SectionOf(key), NameOf(key), QString::fromUtf8(k.Default));
}

void WriteKey(IniFile &ini, Key key, bool value)
{
    Q_ASSERT(Setting(key).Type == SettingType::Flag || Setting(key).Type == SettingType::Switch);
    ini.WriteBool(SectionOf(key), NameOf(key), value);
}

void WriteKey(IniFile &ini, Key key, std::int32_t value)
{
    Q_ASSERT(Setting(key).Type == SettingType::Integer || Setting(key).Type == SettingType::Count);
    ini.WriteInteger(SectionOf(key), NameOf(key), value);
}

// A Float key arrives here as finished text, so the decimal separator has to be settled by the
// caller.
void WriteKey(IniFile &ini, Key key, const QString &value)
{
    Q_ASSERT(Setting(key).Type == SettingType::Text || Setting(key).Type == SettingType::Float);
    ini.WriteString(SectionOf(key), NameOf(key), value);
}

// Writes only entries 0 to size - 1 and removes none. Going from five addresses to three sets the
// count to 3 and leaves IP3 and IP4 as they were, so the count is what tells where the list ends.
void WriteList(IniFile &ini, Key count, Key entries, const QStringList &list)
{
    WriteKey(ini, count, static_cast<std::int32_t>(list.size()));
    WriteEntries(ini, entries, list);
}

// Builds the same names as EntryName, but looks the row up once for the whole list. An empty list
// writes nothing.
void WriteEntries(IniFile &ini, Key entries, const QStringList &list)
{
    Q_ASSERT(Setting(entries).Type == SettingType::Entries);
    const QString section = SectionOf(entries);
    const QString name = NameOf(entries);
    for (int i = 0; i < list.size(); ++i) ini.WriteString(section, name + QString::number(i), list[i]);
}

// Stricter than a Flag's reading: " Yes " is trimmed and lowered to true, but "2" is refused,
// although a Flag takes any number other than 0 as true.
std::optional<bool> ParseFlag(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on"))
        return true;
    if (t == QLatin1String("0") || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("off"))
        return false;
    return std::nullopt;
}

// Keeps a reference to the IniFile, which must outlive this object.
SectionValues::SectionValues(const IniFile &ini, QString section) : ini_(ini), section_(std::move(section)) {}

std::optional<QString> SectionValues::Text(const QString &key) const
{
    // A missing key and a blank value both end as nothing, so Parsed uses the default for either
    // without reporting a problem.
    if (!ini_.ValueExists(section_, key)) return std::nullopt;
    const QString text = ini_.ReadString(section_, key, QString()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

bool SectionValues::Flag(const QString &key, bool def) const
{
    return Parsed<bool>(key, def, ParseFlag, QStringLiteral("not a yes or no (1/0, true/false, yes/no, on/off)"),
                        def ? QStringLiteral("yes") : QStringLiteral("no"));
}

// A number outside the range is refused, not clamped: with a range of 1 to 31 and a default of 1,
// "40" gives 1, not 31. The default itself is not checked against the range.
std::int32_t SectionValues::Integer(const QString &key, std::int32_t def, std::int32_t least, std::int32_t most) const
{
    return Parsed<std::int32_t>(
        key, def,
        [least, most](const QString &text) -> std::optional<std::int32_t> {
            const auto v = ParseWholeNumber(text);
            if (!v || *v < least || *v > most) return std::nullopt;
            return v;
        },
        QStringLiteral("not a whole number from %1 to %2").arg(least).arg(most), QString::number(def));
}

bool SectionValues::Flag(Key key) const
{
    Q_ASSERT(Setting(key).Type == SettingType::Switch);
    // The default is dereferenced unchecked, so a Switch row must hold a spelling ParseFlag knows;
    // an empty default would break this.
    return Flag(NameOf(key), *ParseFlag(QString::fromLatin1(Setting(key).Default)));
}

void SectionValues::Problem(const QString &key, const QString &value, const QString &why, const QString &used) const
{
    // The absolute path, section and key identify the setting, and Fine passes the same three, so
    // both calls mean the same setting however the file name was given.
    Notices::Instance().SettingsProblem(QFileInfo(ini_.FileName()).absoluteFilePath(), section_, key, value, why, used);
}

// Parsed calls this for a usable value and also for a missing or blank one, since falling back to
// the default is then no error.
void SectionValues::Fine(const QString &key) const
{
    Notices::Instance().SettingsFine(QFileInfo(ini_.FileName()).absoluteFilePath(), section_, key);
}

} // namespace tarnwick
