#include "monitor/core/SettingsValues.h"

#include "monitor/core/Notices.h"
#include "platform/IniFile.h"

#include <QFileInfo>

namespace tarnwick {

std::optional<bool> ParseFlag(const QString &text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("on"))
        return true;
    if (t == QLatin1String("0") || t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("off"))
        return false;
    return std::nullopt;
}

SectionValues::SectionValues(const IniFile &ini, QString section) : ini_(ini), section_(std::move(section)) {}

std::optional<QString> SectionValues::Text(const QString &key) const
{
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

void SectionValues::Problem(const QString &key, const QString &value, const QString &why, const QString &used) const
{
    Notices::Instance().SettingsProblem(QFileInfo(ini_.FileName()).absoluteFilePath(), section_, key, value, why, used);
}

void SectionValues::Fine(const QString &key) const
{
    Notices::Instance().SettingsFine(QFileInfo(ini_.FileName()).absoluteFilePath(), section_, key);
}

} // namespace tarnwick
