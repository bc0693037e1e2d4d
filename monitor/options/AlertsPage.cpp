#include "monitor/options/AlertsPage.h"

#include "ui_AlertsPage.h"

#include <QTabWidget>

namespace tarnwick {

namespace {
// What the per-device boxes offer while their rule is off.
constexpr int kDeviceDayGbOffered = 5;
constexpr int kDeviceCyclePercentOffered = 25;
} // namespace

AlertsPage::AlertsPage(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui::AlertsPage>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#AlertsPage { background-color: white; }"));
    connect(ui->TestButton, &QPushButton::clicked, this, [this] { emit TestRequested(SampleAlert()); });
    auto follow = [](QCheckBox *box, const QList<QWidget *> &widgets) {
        auto apply = [box, widgets] {
            for (QWidget *w : widgets) w->setEnabled(box->isChecked());
        };
        connect(box, &QCheckBox::toggled, box, apply);
        apply();
    };
    follow(ui->ThrottleTimeCheck, {ui->ThrottleMinutesSpin});
    follow(ui->CutOffTimeCheck, {ui->CutOffMinutesSpin});
    follow(ui->LevelsCheck, {ui->LevelThresholdsEdit, ui->LevelHysteresisSpin});
    follow(ui->AllowanceLevelsCheck, {ui->AllowanceThresholdsEdit});
    follow(ui->DeviceDayCheck, {ui->DeviceDayGbSpin});
    follow(ui->DeviceCycleCheck, {ui->DeviceCyclePercentSpin});
    Show(AlertSettings{});
}

// Defined here because unique_ptr needs the complete Ui::AlertsPage to delete it, and the header
// only declares that class.
AlertsPage::~AlertsPage() = default;

void AlertsPage::Show(const AlertSettings &s)
{
    shown_ = s;
    ui->ThrottleTimeCheck->setChecked(s.ThrottleTime);
    ui->ThrottleMinutesSpin->setValue(s.ThrottleMinutes);
    ui->CutOffTimeCheck->setChecked(s.CutOffTime);
    ui->CutOffMinutesSpin->setValue(s.CutOffMinutes);
    ui->LevelsCheck->setChecked(s.Levels);
    QString thresholds = LevelThresholdsText(s.LevelThresholds);
    ui->LevelThresholdsEdit->setText(thresholds.replace(u',', QStringLiteral(", ")));
    ui->LevelHysteresisSpin->setValue(s.LevelHysteresis);
    ui->ThrottledCheck->setChecked(s.Throttled);
    ui->CutOffCheck->setChecked(s.CutOff);
    ui->LiftedCheck->setChecked(s.Lifted);
    ui->OffPeakCheck->setChecked(s.OffPeak);
    ui->ProjectionCheck->setChecked(s.Projection);
    ui->BudgetCheck->setChecked(s.Budget);
    ui->AllowanceOutCheck->setChecked(s.AllowanceOut);
    ui->FreeHoursCheck->setChecked(s.FreeHours);
    ui->AllowanceLevelsCheck->setChecked(s.AllowanceLevels);
    ui->AllowanceThresholdsEdit->setText(LevelThresholdsText(s.AllowanceThresholds).replace(u',', QStringLiteral(", ")));
    // Off is 0 in the file; the box then offers a figure worth starting from.
    ui->DeviceDayCheck->setChecked(s.DeviceDayGb > 0);
    ui->DeviceDayGbSpin->setValue(s.DeviceDayGb > 0 ? s.DeviceDayGb : kDeviceDayGbOffered);
    ui->DeviceCycleCheck->setChecked(s.DeviceCyclePercent > 0);
    ui->DeviceCyclePercentSpin->setValue(s.DeviceCyclePercent > 0 ? s.DeviceCyclePercent : kDeviceCyclePercentOffered);
}

AlertSettings AlertsPage::Values() const
{
    AlertSettings s = shown_;
    s.ThrottleTime = ui->ThrottleTimeCheck->isChecked();
    s.ThrottleMinutes = ui->ThrottleMinutesSpin->value();
    s.CutOffTime = ui->CutOffTimeCheck->isChecked();
    s.CutOffMinutes = ui->CutOffMinutesSpin->value();
    s.Levels = ui->LevelsCheck->isChecked();
    s.LevelThresholds = ParseLevelThresholds(ui->LevelThresholdsEdit->text());
    s.LevelHysteresis = ui->LevelHysteresisSpin->value();
    s.Throttled = ui->ThrottledCheck->isChecked();
    s.CutOff = ui->CutOffCheck->isChecked();
    s.Lifted = ui->LiftedCheck->isChecked();
    s.OffPeak = ui->OffPeakCheck->isChecked();
    s.Projection = ui->ProjectionCheck->isChecked();
    s.Budget = ui->BudgetCheck->isChecked();
    s.AllowanceOut = ui->AllowanceOutCheck->isChecked();
    s.FreeHours = ui->FreeHoursCheck->isChecked();
    s.AllowanceLevels = ui->AllowanceLevelsCheck->isChecked();
    s.AllowanceThresholds = ParseLevelThresholds(ui->AllowanceThresholdsEdit->text());
    s.DeviceDayGb = ui->DeviceDayCheck->isChecked() ? ui->DeviceDayGbSpin->value() : 0;
    s.DeviceCyclePercent = ui->DeviceCycleCheck->isChecked() ? ui->DeviceCyclePercentSpin->value() : 0;
    return s;
}

void AlertsPage::Accept(const QString &dir)
{
    const AlertSettings s = Values();
    // If this throws, the page keeps the text as typed and Accepted is not emitted, so listeners
    // don't get settings that were not saved.
    SaveAlertSettings(s, dir);
    Show(s); // the thresholds as they were understood
    emit Accepted(s);
}

AlertsPage *AddAlertsPage(QWidget *optionsForm)
{
    auto *tabs = optionsForm->findChild<QTabWidget *>(QStringLiteral("PageControl1"));
    if (!tabs) return nullptr;
    // The tab widget owns the page, so the caller must not delete the returned pointer.
    auto *page = new AlertsPage(tabs);
    tabs->addTab(page, QStringLiteral("Alerts"));
    page->Load();
    return page;
}

} // namespace tarnwick
