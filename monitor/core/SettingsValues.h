// The keys of tarnwick.ini in one table (section, name, type, default), and their reading and
// writing from it. The first layout's keys read as they always did (IniFile::ReadBool and
// ReadInteger: what does not parse gives the default, silently). The sections the file gained
// later ([Allowance], [History], [IPv6], the plans' allowance keys) take flags in their usual
// spellings, and every value that cannot be used is reported once (Notices) with its file,
// section and key, while its default is kept.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace tarnwick {

class IniFile;

enum class SettingType {
    Flag,    // a whole number, true unless 0; written 1 or 0
    Integer, // a 32-bit whole number
    Float,   // general float text in the locale's format (Settings.h: ReadFloat, WriteFloat)
    Text,    // as written
    Switch,  // written 1 or 0; read as ParseFlag reads, anything else reported
    Count,   // how many entries a list has (an Integer)
    Entries, // a list's entries <Name>0, <Name>1, ...; the default is a missing entry's
};

// One per row of the table, in the table's order.
enum class Key {
    // [System], [Ping], [Alpha], [Tray], [LANIPS], [IGNIPS]: the first layout
    AutoAxis,
    HistLength,
    AutoStart,
    StartMinimized,
    OnTop,
    Plan,
    ShowOptions,
    PingUrl,
    PingTimeout,
    PingTtl,
    PingSize,
    UseAll192,
    UseOffPeak,
    OffPeakStart,
    OffPeakEnd,
    Alpha,
    TrayGraphic,
    FapRecharge,
    FapMaxOnPeak,
    FapBytes,
    FapMaxOffPeak,
    ThrottleLimit,
    Adapter,
    AdapterName,
    LanIpCount,
    IgnIpCount,
    LanIps,
    IgnIps,
    LastShut,
    // [IPv6]
    Ipv6Count,
    Ipv6AdapterPrefixes,
    Ipv6LocalCount,
    Ipv6Local,
    Ipv6IgnoredCount,
    Ipv6Ignored,
    // [Allowance]; the plans of plans.ini use the same names in their own sections
    AllowanceKind,
    Allowance,
    BillingDay,
    Uploads,
    FreeHours,
    TopUpCycle,
    TopUps,
    // [Alerts], the per-device rules' (the other alert keys are read by the alert rules)
    DeviceDayGb,
    DeviceCyclePercent,
};

struct SettingKey {
    Key Id;
    const char *Section;
    const char *Name;
    SettingType Type;
    const char *Default; // as the file would hold it (a float in the C locale's format)
};

// Every key, in the order of Key.
std::span<const SettingKey> SettingsTable();
const SettingKey &Setting(Key key);
QString SectionOf(Key key);
QString NameOf(Key key);
// The name of entry `index` of an Entries key ("IP3", "local0").
QString EntryName(Key list, int index);

// The first layout's readings, with the table's default (Flag; Integer and Count; Text).
bool ReadFlag(const IniFile &ini, Key key);
std::int32_t ReadInteger(const IniFile &ini, Key key);
QString ReadText(const IniFile &ini, Key key);

// Writes in the file's way of writing them (IniFile::WriteString: at once, or at EndUpdate).
void WriteKey(IniFile &ini, Key key, bool value);
void WriteKey(IniFile &ini, Key key, std::int32_t value);
void WriteKey(IniFile &ini, Key key, const QString &value);
// The entries of a list, numbered from 0; WriteList writes its Count key first.
void WriteEntries(IniFile &ini, Key entries, const QStringList &list);
void WriteList(IniFile &ini, Key count, Key entries, const QStringList &list);

// "1"/"0", "true"/"false", "yes"/"no", "on"/"off" (any case, blanks around); nothing otherwise.
std::optional<bool> ParseFlag(const QString &text);

class SectionValues {
public:
    SectionValues(const IniFile &ini, QString section);

    // The value as written, trimmed; nothing when the key is missing or empty.
    std::optional<QString> Text(const QString &key) const;
    bool Flag(const QString &key, bool def) const;
    // A whole number within [least, most].
    std::int32_t Integer(const QString &key, std::int32_t def, std::int32_t least, std::int32_t most) const;
    // A value read with `parse`; what it refuses is reported with `why` and `def` kept
    // (`defText` names the default in the report).
    template <typename T>
    T Parsed(const QString &key, const T &def, const std::function<std::optional<T>(const QString &)> &parse,
             const QString &why, const QString &defText) const
    {
        const auto text = Text(key);
        std::optional<T> v;
        if (text) v = parse(*text);
        if (text && !v) {
            Problem(key, *text, why, defText);
            return def;
        }
        Fine(key);
        return v ? *v : def;
    }
    void Problem(const QString &key, const QString &value, const QString &why, const QString &used) const;
    void Fine(const QString &key) const;

    // A Switch key of the table, with its default.
    bool Flag(Key key) const;

private:
    const IniFile &ini_;
    QString section_;
};

} // namespace tarnwick
