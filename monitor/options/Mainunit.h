// The options form: the program's main window and the owner of the shared monitoring state.
// Its three pages edit the settings; accepting it starts counting on the first time and applies
// the settings every time; closing it ends the program.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/core/MonitorState.h"
#include "monitor/core/Settings.h"
#include "monitor/engine/MonitorEngine.h"
#include "monitor/update/UpdateStep.h"

#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QItemSelection;
class QLineEdit;
class QTimer;

namespace Ui {
class TfrmMain;
}

namespace tarnwick {

class TSniffThread;
class DesktopCapture;
class TBUpdatesCheck;
class PublicIpButtons;
class OptionsPage;
class PlanKindPage;

// What the program was started with, and the seams the tests use.
struct MainFormOptions {
    // Replay a pcap file instead of capturing on the chosen device (--replay FILE [--fast]).
    QString ReplayFile;
    bool ReplayFast = false;
    // False: "lastshut" and "fapbytes" are never written (a replay without its own settings
    // folder must leave the user's real level as it found it).
    bool SavesLevel = true;
    // Device descriptions to list instead of asking the capture library (an empty text stands
    // for a device without description). The devices cannot be opened.
    std::optional<QStringList> Devices;
    // The system names of those devices, in the same order (missing ones count as unnamed).
    QStringList DeviceNames;
    // The local date-time as a day count; the system clock when empty.
    std::function<double()> Clock;
    QLocale Locale = QLocale::system();
    // Shows an information message (title, text) with an OK button and no icon; a modal
    // message box when empty.
    std::function<void(const QString &, const QString &)> ShowMessage;
    // The update step of the first acceptance; the real check when empty.
    std::function<void()> UpdateStep;
    // --source URL: show a Tarnwick service's figures instead of counting here.
    QString Source;
    // The system name of the device carrying the default route; the system's routing table when empty.
    std::function<QString()> DefaultRouteDevice;
};

class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // Runs FormCreate: flags, address lists, devices, settings (with the start-up credit).
    explicit TfrmMain(MainFormOptions options = {}, QWidget *parent = nullptr);
    ~TfrmMain() override; // FormDestroy, when not run before

private:
    std::unique_ptr<MonitorEngine> engine_; // first: the state below is the engine's

public:
    // The monitor: its state, capture, tick and level save; the windows are its listeners.
    MonitorEngine &Engine() { return *engine_; }
    MonitorState &State;
    TSniffThread *SniffThread = nullptr; // a replay (the engine's capture thread)
    DesktopCapture *Live = nullptr;      // the status line of a live capture (owned by the form)
    QTimer *Timer1 = nullptr; // 1 ms one-shot automatic acceptance, started by the first activation
    QTimer *Timer2 = nullptr; // the engine's 10 s level save, running from creation
    TBUpdatesCheck *BUpdatesCheck1 = nullptr;

    // False when no time of last use was recorded at this start: no automatic acceptance.
    bool LastUseKnown() const { return lastUseKnown_; }

    // Handlers. Each may raise (a refused settings write); the connections made by the form
    // send an escaping error to the application's general error report.
    void FormActivate();
    void Timer1Timer();
    void Timer2Timer();
    void Button1Click(); // "Ok": the acceptance
    void Button2Click(); // "Cancel"
    void BitBtn1Click(); // add LAN address
    void BitBtn2Click(); // delete LAN address
    void BitBtn3Click(); // add excluded address
    void BitBtn4Click(); // delete excluded address
    void ComboBox1Change();
    void Button3Click(); // "max"
    void CheckBox6Click();
    void PlanFiguresEdited(); // a bucket figure typed: the plan box says "Custom" unless they are a plan's
    void CheckBox6KeyDown(int key);
    // Tools > Options... of the monitor window: refresh the level box, hide it, show this form.
    void Options1Click();
    // Help > Check for updates: the user asked, so every outcome is answered in a box.
    void CheckForUpdatesNow();

    // Shutdown step: counting stops, so the packet handler never runs against released state.
    // Safe to call more than once.
    void StopCounting();
    // Releases the address lists and saves the level. Runs once (destructor otherwise).
    void FormDestroy();

    // The off-peak pickers' whole values (day counts; the date part is the form's own).
    double PickerValue(int which) const;

    Ui::TfrmMain *ui;

signals:
    // The form was closed: the program ends.
    void FormClosed();
    // An acceptance saved the plan's kind and monthly figures (the [Allowance] section).
    void AllowancePlanAccepted(const tarnwick::AllowancePlan &plan);

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void EnumerateDevices();
    void ShowLoadedSettings(const OptionsView &view);
    void AddAddress(bool lan);
    void DeleteAddress(bool lan);
    bool ConvertFigures();
    void TakeAndApply(AcceptStep step);
    void StartCounting();
    void RunUpdateCheck();
    UpdateStepReports UpdateReports();
    double Now() const;
    void Guarded(const std::function<void()> &handler);

    void KeepAdapterSelected(const QItemSelection &deselected);
    void ShowFigure(QLineEdit *edit, double value, std::int32_t exact);
    std::optional<std::int32_t> Figure(const QLineEdit *edit, double unit, bool floor) const;
    void ShowPlanOfFigures();
    void OrderTabs();
    bool tabsOrdered_ = false;

    MainFormOptions options_;
    // System names of the listed devices, line by line: the adapter is remembered by name too.
    QStringList deviceNames_;
    bool lastUseKnown_ = false;
    bool firstStart_ = false; // no settings file at all
    QHash<const QLineEdit *, std::pair<QString, std::int32_t>> shownFigures_;
    bool destroyed_ = false;
    PublicIpButtons *publicIp_ = nullptr;
    std::vector<OptionsPage *> pages_; // the added pages, in the order they are accepted
    PlanKindPage *planKind_ = nullptr; // the plan's kind, on the plan page
};

// The global instance pointer, valid from the start of the form's construction to its end.
extern TfrmMain *frmMain;

// The date part the off-peak pickers hold (30 September 2003), as a day count.
double PickerDatePart();

} // namespace tarnwick
