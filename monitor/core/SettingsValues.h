// Reading the sections that the settings and plan files gained beyond their first layout
// ([Allowance], [History], [IPv6], the plans' allowance keys): flags in their usual spellings, and
// every value that cannot be used reported once (Notices) with its file, section and key, while
// its default is kept. The first layout's keys keep their own reading (IniFile::ReadBool).
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarnwick {

class IniFile;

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

private:
    const IniFile &ini_;
    QString section_;
};

} // namespace tarnwick
