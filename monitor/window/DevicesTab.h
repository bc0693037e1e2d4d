// The History window's "Devices" tab: which device used the plan over a period (today, this week,
// this month, this allowance cycle, or days of the user's choosing), as `tarnwick devices` counts
// it, with a bar per device; a name of the user's own for a device; and, on today, what each
// device is doing now. The history is read off the user-interface thread.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/devices/DevicesCommand.h"
#include "monitor/devices/LiveDevices.h"

#include <QDate>
#include <QPointer>
#include <QWidget>


#include <memory>
#include <optional>
#include <vector>

namespace Ui {
class TDevicesTab;
}
class QThread;
class QTimer;
class QTableWidgetItem;

namespace tarnwick {

class TDevicesTab : public QWidget {
    Q_OBJECT
public:
    enum class Period { Today, Week, Month, Cycle, Custom };
    enum Column { Name, Mac, Addresses, Down, Up, Counted, Share, Now, Columns };

    // Reads the history at `databasePath`; names are read from and written to tarnwick.ini in
    // `settingsFolder` (SettingsDirectory() when empty).
    TDevicesTab(const QString &databasePath, const QString &settingsFolder, QWidget *parent = nullptr);
    ~TDevicesTab() override;

    // The plan: "This allowance cycle" is offered for an allowance, and the figures are in its
    // decimal units; a bucket's are in the program's binary MB and GB.
    void SetPlan(const AllowancePlan &plan);
    void SetPeriod(Period period);
    Period CurrentPeriod() const;
    // The days of the custom period, both included.
    void SetCustomDays(const QDate &from, const QDate &to);
    // The day "today" is (tests); the system's date when not valid.
    void SetToday(const QDate &today) { today_ = today; }
    // [from, to) in local minutes of the period chosen.
    std::pair<std::int64_t, std::int64_t> Span() const;

    // Reads the period again (in the background); shown as it arrives.
    void Reload();
    // While the tab is shown on a period that holds today, it reads the period again this often
    // (a minute; the recorder writes the devices' minutes as each ends), quietly: the table stays
    // as it is until the new figures arrive, with its selection and where it was scrolled to.
    void SetRefreshInterval(int milliseconds);
    // The history has changed: read again now when shown, else the next time the tab is shown.
    void Invalidate();
    bool Loading() const { return loading_; }
    // The report on screen (nothing before the first one arrived or when it could not be read).
    const std::optional<DeviceReport> &Report() const { return report_; }

    // The latest figures of what the devices do now: their rates in the "Now" column while the
    // tab shows today.
    void ShowLive(const LiveDevices &devices);

    // "Name..." for the selected row (the button, the row's menu).
    void NameSelected();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void Load(bool quiet);
    void Show(const DevicesAnswer &result, bool quiet);
    bool HoldsToday() const;
    void ShowMessage(const QString &text);
    void FillLive();
    void PeriodChanged();
    void SelectionChanged();
    int SelectedRow() const;

    std::unique_ptr<Ui::TDevicesTab> ui;
    QString path_;
    QString folder_;
    AllowancePlan plan_;
    QDate today_;
    std::optional<DeviceReport> report_;
    std::optional<LiveDevices> live_;
    std::vector<QPointer<QThread>> readers_;
    QTimer *refresh_ = nullptr;
    int generation_ = 0;
    bool loading_ = false;
    bool stale_ = true;
    bool updating_ = false;
};

} // namespace tarnwick
