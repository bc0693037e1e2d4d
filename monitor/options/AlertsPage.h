// The "Alerts" page of the options dialog: which alerts are raised and at which thresholds, and
// a button that sends a sample notification. Shows the [Alerts] settings; an acceptance of the
// dialog saves them.
#pragma once

#include "monitor/alerts/AlertRules.h"
#include "monitor/options/OptionsPage.h"

#include <QWidget>
#include <memory>

namespace Ui {
class AlertsPage;
}

namespace tarnwick {

class AlertsPage : public QWidget, public OptionsPage {
    Q_OBJECT
public:
    explicit AlertsPage(QWidget *parent = nullptr);
    ~AlertsPage() override;

    void Show(const AlertSettings &settings);
    // What the page shows; a thresholds text that holds no valid share gives no level alert.
    AlertSettings Values() const;
    // The acceptance of the dialog: writes [Alerts] in the settings file of `dir` (the program's
    // when empty), then announces the settings. Throws IniWriteError.
    void Accept(const QString &dir);

    void Load() override { Show(LoadAlertSettings()); }
    void Accept() override { Accept(QString()); }

signals:
    void Accepted(const tarnwick::AlertSettings &settings);
    void TestRequested(const tarnwick::Alert &sample);

private:
    std::unique_ptr<Ui::AlertsPage> ui;
    AlertSettings shown_; // keeps what the page does not show (the command's time-out)
};

// Adds the page as the last tab of the options dialog's page control, showing the saved settings.
AlertsPage *AddAlertsPage(QWidget *optionsForm);

} // namespace tarnwick
