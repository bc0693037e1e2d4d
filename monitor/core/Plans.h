// The plan catalogue "plans.ini" beside the program: the names listed in the plan box, and the
// figures of one plan, read afresh each time the user picks it. The catalogue is only read.
#pragma once

#include <QString>
#include <QStringList>

namespace tarnwick {

// Names of Plan0 .. Plan(N-1), N from General/PlansCount (0 when absent or not a whole number).
// A missing section or name reads "error reading file"; a missing file gives an empty list.
// `dir` is the program directory when empty.
QStringList ReadPlanNames(const QString &dir = QString());

// The texts of one plan as they go into the boxes: KB/s and MB, not converted here.
struct PlanValues {
    QString Recharge;
    QString Max;
    QString Throttle;
};

// Recharge, Max and Throttle of section "Plan<index>", "0" when absent, with leading and
// trailing blanks and control characters removed.
PlanValues ReadPlanValues(int index, const QString &dir = QString());

// Removes leading and trailing blanks and control characters (everything up to U+0020).
QString TrimPlanText(const QString &text);

} // namespace tarnwick
