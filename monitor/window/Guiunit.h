// The monitor window: the FAP level, the restriction in force, the counters, speeds, times and
// a small traffic chart, refreshed once a second; its menus, tray icon and the on-top keeper.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/core/MonitorState.h"
#include "monitor/engine/MonitorEngine.h"
#include "monitor/accounting/AllowanceMeter.h"

#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QLabel;
class QLineSeries;
class QValueAxis;
class QMenu;
class QSystemTrayIcon;
class QAction;

namespace Ui {
class TfrmGui;
}

namespace tarnwick {

class TPing;
class TAboutBox;
class AllowanceView;

class TfrmGui : public QMainWindow {
    Q_OBJECT
public:
    // The window of the engine: it draws every tick the engine publishes.
    explicit TfrmGui(MonitorEngine &engine, QWidget *parent = nullptr);
    // A window on an engine of its own over `state`, which saves nothing (tests, a window alone).
    explicit TfrmGui(MonitorState &state, QWidget *parent = nullptr);
    ~TfrmGui() override;

    MonitorEngine &Engine() { return *engine_; }

    // The clock the tick asks for the local date-time (day count); the system clock by default.
    void SetClock(std::function<double()> clock);

    // One tick of the engine now (the timer's work).
    void SpeedsTimerTimer();
    // Figures from elsewhere (a remote source standing in for the engine) published on Ticks as
    // the engine's are; the window draws whatever Ticks carries.
    void ShowTick(const TickResult &r);
    TickBus *Ticks = nullptr; // every tick's figures, once each: the engine's bus
    // The engine's monthly allowance meter (the session sets each accepted plan).
    AllowanceMeter &Allowance;
    // The figures on screen are old (their source cannot be reached now): dimmed until the next
    // tick's figures arrive.
    void ShowStale(bool stale);
    bool FiguresStale() const { return stale_; }

    // Set by the options dialog on every acceptance.
    void ApplyAutoAxis(bool autoAxis);     // automatic scaling, or off with maximum 262144
    void SetOpacity(int alpha);            // 0 transparent .. 255 opaque
    void SetAlwaysOnTopChecked(bool on);   // check mark of Alwaysontop1, and the style follows OnTop
    // StatusBar1, written by the update step; with clearAfterMs the text goes after that long.
    void SetStatusText(const QString &text, int clearAfterMs = 0);
    // Whether the window is kept above others now (it follows OnTop).
    bool StaysOnTop() const;
    // Gives a window or box of the program the monitor's on-top style, so that it opens above it.
    void KeepAbove(QWidget *window);
    // An alert in the tray's message balloon, when no notification service answers; nothing
    // without a tray.
    void ShowBalloon(const QString &title, const QString &text, bool critical);

    // What the devices do now (the engine's DevicesUpdated): the busiest three in the tray's
    // tooltip, and the rates of the History window's Devices tab when the window is open.
    void ShowDevices(const LiveDevices &devices);
    const std::optional<LiveDevices> &LatestDevices() const { return devices_; }

    // Forms the on-top keeper looks at ("the options form is not visible").
    void SetOptionsForm(QWidget *optionsForm);

    // After an acceptance of the options: shown, or with "start minimized" left in the tray; with
    // no tray to find it in, minimized instead, so that it stays on the taskbar.
    void ShowAfterAcceptance(bool startMinimized);

    QTimer *SpeedsTimer = nullptr; // the engine's 1000 ms tick, disabled until the first acceptance
    QTimer *PingTimer = nullptr;   // 30000 ms, disabled until the first acceptance
    QTimer *Timer1 = nullptr;      // 100 ms on-top keeper, enabled from creation
    TPing *PingProbe = nullptr;
    QStringList DownHistory;
    QStringList UpHistory;

    // ---- Beyond the agreed interface -----------------------------------------------------------

    // The regional format of the numbers shown (the system's by default; tests set their own).
    void SetLocale(const QLocale &locale);
    // Asks a Yes/No question (title, text); a modal message box by default. Tests answer it.
    void SetConfirm(std::function<bool(const QString &, const QString &)> confirm);
    // Opens a web page; QDesktopServices by default. Tests record the address instead.
    void SetUrlOpener(std::function<void(const QUrl &)> opener);
    // Whether the desktop has a system tray at this moment (one may start after the program, or
    // go away); the platform's answer by default. Tests answer it.
    void SetTrayAvailable(std::function<bool()> available);
    bool TrayAvailable() const;
    // Asks the bytes of a top-up (nothing: cancelled); the top-up dialog by default. Tests answer it.
    void SetTopUpAsk(std::function<std::optional<std::int64_t>()> ask);

    // The keeper's rule: bring the window to the front only while it is shown, OnTop is set,
    // neither the options form nor the About box is open, and none of the program's menus or
    // question boxes is open (raising the window would bury them).
    static bool KeeperShouldRaise(bool windowVisible, bool onTop, bool optionsVisible, bool aboutVisible,
                                  bool menuOrQuestionOpen);

    // Fixed height with or without the details panel: the menu bar, the panels and the status bar.
    int WindowHeight(bool details) const;
    QString StatusText() const;
    QImage TrayPicture() const { return trayPicture_; } // the picture of the latest tick
    QMenu *PopupMenu1 = nullptr;
    QSystemTrayIcon *TrayIcon1 = nullptr; // always made; docked whenever a tray is present
    QLineSeries *Series1 = nullptr;       // upload x 10
    QLineSeries *Series2 = nullptr;       // download
    TAboutBox *AboutBox = nullptr;
    QAction *AddTopUp1 = nullptr; // "Add top-up...": in the tray and Tools menus for a monthly allowance

    // Handlers of the menus, buttons, timers and the ping component.
    void Show1Click();
    void Minimize1Click();
    void Alwaysontop1Click();
    void Resetdownloadedsofar1Click();
    void Resetallcounters1Click();
    void Close1Click();
    void Close2Click();
    void Options1Click();
    void InternetandothersatelliteservicesfromKelvara1Click();
    void KelvaraSoftware1Click();
    void Tarnwickontheweb1Click();
    void About1Click();
    void AddTopUp1Click();
    void SpeedButton1Click(); // "Show more"
    void SpeedButton2Click(); // "X"
    void Timer1Timer();
    void PingTimerTimer();
    void Ping1DnsLookupDone(int error);
    void Ping1EchoReply(int replies);

signals:
    // The user bought a top-up (tray menu "Add top-up..."): the plan, with it, to save.
    void TopUpAdded(const tarnwick::AllowancePlan &plan);
    void OptionsRequested();   // Tools > Options...: the form writes Edit11, hides this window, shows itself
    void CloseRequested();     // "Close" in either menu: close the options form (ends the program)
    void OnTopToggled(bool on); // Alwaysontop1Click: the options form sets its CheckBox3
    void UpdateCheckRequested(); // Help > Check for updates...

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

    MonitorState &state_;

private:
    TfrmGui(std::unique_ptr<MonitorEngine> own, MonitorEngine *engine, QWidget *parent);
    // One tick's figures on screen: the display refresh, the tray picture, the chart.
    void Draw(const TickResult &r);
    void Refresh(const TickResult &r);
    void DrawTray(const TickResult &r);
    void AppendChart(const TickResult &r);
    void ScaleAxes();
    void OpenPage(const QUrl &url);
    void PutAway();
    void ShowWindow();
    void ShowValue(QLabel *label, const QString &text);
    void ApplyOnTop();
    bool OtherWindowOpen() const;
    QString BucketToolTip(const TickResult &r) const;
    void SetTrayToolTip();
    QString trayTip_;                      // the plan's lines of the latest tick
    std::optional<LiveDevices> devices_;   // the latest DevicesUpdated
    QElapsedTimer devicesAge_;
    QTimer *statusClear_ = nullptr;

    std::unique_ptr<Ui::TfrmGui> ui;
    std::function<double()> clock_;
    std::function<bool(const QString &, const QString &)> confirm_;
    std::function<void(const QUrl &)> opener_;
    QLocale locale_ = QLocale::system();
    QPointer<QWidget> optionsForm_;
    QLabel *StatusLabel = nullptr;
    QValueAxis *axisX_ = nullptr;
    QValueAxis *axisY_ = nullptr;
    bool autoAxis_ = false;
    QImage trayPicture_;
    bool stale_ = false;
    std::function<bool()> trayAvailable_;
    bool inTray_ = false;  // hidden by the program, to be found through the tray icon
    bool putAway_ = false; // minimized instead, for want of a tray
    int keeperRuns_ = 0;
    // Each value label's room, up to the next text or control in its row (the chart too), and its
    // own font.
    struct ValueSlot {
        int room = 0;
        int besideChart = 0; // the room up to the chart, where the chart shares the row
        QFont font;
    };
    QRect chartHome_; // the chart's designed place; it only makes way for a long value
    void FitChart();
    QHash<QLabel *, ValueSlot> valueSlots_;
    // Fits every value to its caption; again when the allowance's captions replace the bucket's.
    void FitValues();
    void ShowPlanKind(bool allowance);
    QHash<QLabel *, ValueSlot> bucketSlots_;
    QHash<QLabel *, QRect> bucketGeometry_;
    std::unique_ptr<AllowanceView> allowanceView_;
    std::function<std::optional<std::int64_t>()> topUpAsk_;
    std::optional<std::int32_t> drawnFill_; // the fill the last figures drawn had
    std::unique_ptr<MonitorEngine> ownEngine_;
    MonitorEngine *engine_ = nullptr;
};

// The global instance pointer (valid once the monitor window has been created).
extern TfrmGui *frmGui;

} // namespace tarnwick
