// The monitor window: the FAP level, the restriction in force, the counters, speeds, times and
// a small traffic chart, refreshed once a second; its menus, tray icon and the on-top keeper.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/core/MonitorState.h"

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <functional>

class QTimer;

namespace tarnwick {

class TPing;

class TfrmGui : public QMainWindow {
    Q_OBJECT
public:
    explicit TfrmGui(MonitorState &state, QWidget *parent = nullptr);
    ~TfrmGui() override;

    // The clock the tick asks for the local date-time (day count); the system clock by default.
    void SetClock(std::function<double()> clock);

    // The one-second tick: the model (FapTick), the display refresh, the tray picture, the chart.
    void SpeedsTimerTimer();

    // Set by the options dialog on every acceptance.
    void ApplyAutoAxis(bool autoAxis);     // automatic scaling, or off with maximum 262144
    void SetOpacity(int alpha);            // 0 transparent .. 255 opaque
    void SetAlwaysOnTopChecked(bool on);   // check mark of Alwaysontop1
    void SetStatusText(const QString &text); // StatusBar1, written by the update step

    // Forms the on-top keeper looks at ("the options form is not visible").
    void SetOptionsForm(QWidget *optionsForm);

    QTimer *SpeedsTimer = nullptr; // 1000 ms, disabled until the first acceptance
    QTimer *PingTimer = nullptr;   // 30000 ms, disabled until the first acceptance
    QTimer *Timer1 = nullptr;      // 100 ms on-top keeper, enabled from creation
    TPing *PingProbe = nullptr;
    QStringList DownHistory;
    QStringList UpHistory;

signals:
    void OptionsRequested();   // Tools > Options...: the form writes Edit11, hides this window, shows itself
    void CloseRequested();     // "Close" in either menu: close the options form (ends the program)
    void OnTopToggled(bool on); // Alwaysontop1Click: the options form sets its CheckBox3

protected:
    MonitorState &state_;
};

// The global instance pointer (valid once the monitor window has been created).
extern TfrmGui *frmGui;

} // namespace tarnwick
