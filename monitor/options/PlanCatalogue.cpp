/*
 * Builds the section name from the index and returns that section's three values as trimmed text,
 * keeping nothing between calls.
 */
#include "monitor/options/PlanCatalogue.h"

#include "monitor/core/Core.h"
#include "platform/IniFile.h"

namespace tarnwick {

QString TrimBlanksAndControls(const QString &text)
{
    qsizetype begin = 0;
    // end is one past the last character kept: " 12 " gives begin 1 and end 3, hence "12", and
    // blanks alone give an empty text.
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
    return text.mid(begin, end - begin);
}

PlanFigures ReadPlanFigures(int index, const QString &dir)
{
    // No separator is added, so dir must end with one.
    const IniFile ini((dir.isEmpty() ? ProgramDirectory() : dir) + QStringLiteral("plans.ini"));
    const QString section = QStringLiteral("Plan") + QString::number(index);
    const QString zero = QStringLiteral("0");
    PlanFigures figures;
    figures.Recharge = TrimBlanksAndControls(ini.ReadString(section, QStringLiteral("Recharge"), zero));
    figures.Max = TrimBlanksAndControls(ini.ReadString(section, QStringLiteral("Max"), zero));
    figures.Throttle = TrimBlanksAndControls(ini.ReadString(section, QStringLiteral("Throttle"), zero));
    return figures;
}

} // namespace tarnwick
