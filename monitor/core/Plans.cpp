/*
 * Reads plans.ini, opened anew on each call so that an edited file is seen at the next read. The
 * names come from a counted run of sections, Plan0 onwards; the figures of one section are trimmed
 * but stay text.
 */
#include "monitor/core/Plans.h"

#include "monitor/core/Core.h"
#include "platform/IniFile.h"

namespace tarnwick {

namespace {

// Past this many the list box would be useless anyway, and a damaged count must not fill memory.
constexpr int kMaxPlans = 4096;

IniFile OpenCatalogue(const QString &dir)
{
    return IniFile((dir.isEmpty() ? ProgramDirectory() : dir) + QStringLiteral("plans.ini"));
}

} // namespace

QStringList ReadPlanNames(const QString &dir)
{
    const IniFile ini = OpenCatalogue(dir);
    // Only the top is capped: a negative count passes through, the loop below does not run and the
    // list is empty.
    const int n = std::min(ini.ReadInteger(QStringLiteral("General"), QStringLiteral("PlansCount"), 0), kMaxPlans);
    QStringList names;
    for (int i = 0; i < n; ++i)
        names.append(ini.ReadString(QStringLiteral("Plan") + QString::number(i), QStringLiteral("Name"),
                                    QStringLiteral("error reading file")));
    return names;
}

QString TrimPlanText(const QString &text)
{
    // Both ends move inward to a character above U+0020: " 512 " gives begin 1 and end 4, so
    // "512"; blanks alone give an empty text.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
    return text.mid(begin, end - begin);
}

PlanValues ReadPlanValues(int index, const QString &dir)
{
    const IniFile ini = OpenCatalogue(dir);
    const QString section = QStringLiteral("Plan") + QString::number(index);
    const QString zero = QStringLiteral("0");
    PlanValues v;
    v.Recharge = TrimPlanText(ini.ReadString(section, QStringLiteral("Recharge"), zero));
    v.Max = TrimPlanText(ini.ReadString(section, QStringLiteral("Max"), zero));
    v.Throttle = TrimPlanText(ini.ReadString(section, QStringLiteral("Throttle"), zero));
    return v;
}

} // namespace tarnwick
