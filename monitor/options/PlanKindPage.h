// The plan's kind on the plan page: a recharging bucket (the figures below it) or a monthly
// allowance with its own figures. The box enables the figures of the chosen kind and disables,
// without hiding, those of the other. The top-ups of the current cycle are only shown: they are
// bought from the tray menu.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/options/OptionsPage.h"

#include <QDate>
#include <QGroupBox>
#include <QList>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

namespace Ui {
class PlanKindPage;
}

namespace tarnwick {

class PlanKindPage : public QGroupBox, public OptionsPage {
    Q_OBJECT
public:
    explicit PlanKindPage(QWidget *parent = nullptr);
    ~PlanKindPage() override;

    // The widgets holding the bucket's figures: enabled only while the kind is a bucket.
    void SetBucketBoxes(const QList<QWidget *> &boxes);

    // Shows a saved plan; `today` tells whether its top-ups belong to the current cycle.
    void Show(const AllowancePlan &plan, const QDate &today);
    // Shows only the top-ups of `plan` (bought since the page was filled).
    void ShowTopUps(const AllowancePlan &plan, const QDate &today);
    // A plan picked from the catalogue: its kind and monthly figures, or the bucket for a plan
    // without a kind (the monthly figures then stay as they are).
    void ShowCataloguePlan(const std::optional<AllowancePlan> &plan);

    PlanKind Kind() const;
    void SetKind(PlanKind kind);

    // The plan as shown (the top-ups are the caller's to add). A monthly allowance whose figures
    // cannot be taken gives nothing and the reason in `error`, with the offending box focused.
    // The figures of a bucket are kept as far as they can be read, never refused.
    std::optional<AllowancePlan> Values(QString *error) const;

    // The acceptance: `plan` (from Values) with the top-ups of `current` (the plan in force: a
    // top-up bought while the dialog was open is kept) written to the [Allowance] section of the
    // settings file in `dir` (the program's when empty). Returns what was written. Throws
    // IniWriteError when refused.
    AllowancePlan Accept(AllowancePlan plan, const AllowancePlan &current, const QString &dir = QString());

    // The dialog's day (the system's date when not set) and the plan in force (the saved one
    // when not set), asked for when the page loads and when it is accepted.
    void SetToday(std::function<QDate()> today);
    void SetCurrentPlan(std::function<AllowancePlan()> current);

    // The saved plan; the plan as shown, refused as Values refuses it; that plan written with the
    // top-ups in force, then announced (PlanAccepted).
    void Load() override;
    bool Validate(QString *refusal) override;
    void Accept() override;

    Ui::PlanKindPage *ui;

signals:
    void KindChanged(tarnwick::PlanKind kind);
    // An acceptance wrote the plan (the [Allowance] section).
    void PlanAccepted(const tarnwick::AllowancePlan &plan);

private:
    void ApplyKind();
    void ShowFigures(const AllowancePlan &plan);

    AllowancePlan shown_; // what the boxes started from: keeps a figure the boxes cannot hold
    std::optional<AllowancePlan> validated_; // Validate's plan, for the Accept that follows
    std::function<QDate()> today_;
    std::function<AllowancePlan()> current_;
    QList<QPointer<QWidget>> bucketBoxes_;
};

// Inserts the box into the options form's plan page, just below the plan catalogue's box, with
// the bucket's panels as the boxes it disables. Nothing when the form has no such page.
PlanKindPage *AddPlanKindPage(QWidget *optionsForm);

} // namespace tarnwick
