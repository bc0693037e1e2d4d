// The figures of one plan of the catalogue "plans.ini", read afresh when the user picks a plan.
#pragma once

#include <QString>

namespace tarnwick {

// The texts of section "Plan<index>": "Recharge" (KB/s), "Max" and "Throttle" (MB), each "0"
// when absent, with leading and trailing blanks and control characters removed. They are not
// checked here: the acceptance converts them.
struct PlanFigures {
    QString Recharge;
    QString Max;
    QString Throttle;
};

// Reads plans.ini in `dir` (the program directory when empty).
PlanFigures ReadPlanFigures(int index, const QString &dir = QString());

// Removes leading and trailing characters up to and including the blank (blanks and controls).
QString TrimBlanksAndControls(const QString &text);

} // namespace tarnwick
