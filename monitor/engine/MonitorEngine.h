// The monitor itself, one for the desktop and one for the terminal: the settings it runs on (the
// state), the capture (live with loss and recovery, a replay paced by its time stamps, or a fast
// replay on the capture's own clock), the clock, the once-a-second tick (the bucket's model and
// the allowance meter), the level save, the usage history and the TickBus every listener hangs
// on. The status line printer, the window, the alerts and the service are listeners: they read
// what a tick published and write nothing back.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/capture/Replay.h"
#include "monitor/core/MonitorState.h"
#include "monitor/devices/LiveDevices.h"
#include "monitor/accounting/AllowanceMeter.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace tarnwick {

class DeviceLive;
class DeviceNamer;
class DeviceRecorder;
class DeviceTable;
struct DevicesSettings;
class HistoryRecorder;
class LiveCapture;
class TSniffThread;

// Ticks between two DevicesUpdated: 5 s of the run's clock.
inline constexpr int kDevicesUpdateTicks = 5;

// How far the wall clock may drift from the monotonic clock between two ticks before it counts as
// set (an NTP correction after a boot in 1970, a user changing the time): one minute.
inline constexpr double kClockJumpSeconds = 60.0;

// The level save's interval: 10 s, or the milliseconds in TARNWICK_SAVE_INTERVAL_MS (read only so
// that a test need not wait ten real seconds for it).
int LevelSaveIntervalMs();

struct EngineOptions {
    // Replay the frames of a pcap file instead of capturing; Fast: on the capture's own clock.
    QString ReplayFile;
    bool Fast = false;
    // False: the level is never written (a replay without a settings folder of its own).
    bool SavesLevel = true;
    // A fast replay stops after this many ticks (passed-over ticks count).
    std::optional<long long> TickLimit;
    // The number format of the level save.
    QLocale Locale = QLocale::system();
};

class MonitorEngine : public QObject {
    Q_OBJECT
public:
    // An engine on a state of its own.
    explicit MonitorEngine(EngineOptions options = {}, QObject *parent = nullptr);
    // An engine on a state owned elsewhere, which outlives it (a window on its own in tests).
    MonitorEngine(MonitorState &state, EngineOptions options = {}, QObject *parent = nullptr);
    ~MonitorEngine() override; // counting stops (without the save of Stop())
    MonitorEngine(const MonitorEngine &) = delete;
    MonitorEngine &operator=(const MonitorEngine &) = delete;

    MonitorState &State() { return *state_; }
    const MonitorState &State() const { return *state_; }
    TickBus &Bus() { return *bus_; }
    AllowanceMeter &Allowance() { return allowance_; }
    const EngineOptions &Options() const { return options_; }

    // The local date-time (day count) a timed tick runs at; the system clock by default.
    void SetClock(std::function<double()> clock);
    // The date-time a level save records as the time of last use; the system clock by default.
    void SetSaveClock(std::function<double()> clock);
    // Milliseconds of a clock that is never set (time since boot); the wall clock is checked
    // against it. A wall clock of one's own is checked only against a monotonic one of one's own.
    void SetMonotonicClock(std::function<std::int64_t()> clock);
    // Where the capture's and the clock's messages go (a line on standard error, the status line).
    void SetReporter(std::function<void(const QString &)> report);
    // How a level save runs: the default catches a refused write and sends it to ReportError;
    // the desktop runs it as its other handlers.
    void SetSaveGuard(std::function<void(const std::function<void()> &)> guard);

    // ---- Capture -------------------------------------------------------------------------------
    // All day on the device named `device`: a device that is not there, or goes away, is
    // reported and tried again every 5 s while the model ticks on. With reportFirstOpenFailure
    // the first failure to open also goes to ReportError (the desktop's message box).
    void StartLive(const QString &device, bool reportFirstOpenFailure = false);
    // The replay of options' file on a capture thread: paced by the time stamps, or fast, in
    // which case the ticks come from the replay (on this object's thread, one at a time, so the
    // event loop runs between them) instead of the tick timer. The device chosen is kept for show.
    void StartReplayThread(const QString &device = QString());
    // A fast replay on the calling thread: ticks until the file ends or goOn() says no.
    ReplayOutcome RunFastReplay(const std::function<bool()> &goOn);
    LiveCapture *Live() const { return live_.get(); }
    TSniffThread *ReplayThread() const { return replay_.get(); }
    // Counting stops; afterwards the packet handler never runs again. Safe to call again.
    void StopCapture();
    // A second live capture, on the LAN side (a gateway's LAN bridge), that only attributes the
    // frames to the devices while the totals stay those of StartLive's device (what the provider
    // meters). Set before StartLive; empty: the devices are attributed on that device itself.
    void SetLanDevice(const QString &device) { lanDevice_ = device; }
    QString LanDevice() const { return lanDevice_; }
    LiveCapture *LanLive() const { return lanLive_.get(); }

    // ---- Devices -------------------------------------------------------------------------------
    // Per-device counting is switched on by the start of a live capture or a replay unless
    // [Devices] count = 0; these are null while it is off.
    DeviceTable *Devices() const { return deviceTable_.get(); }
    DeviceRecorder *DeviceHistory() const { return deviceRecorder_.get(); }
    DeviceNamer *Namer() const { return deviceNamer_.get(); }
    // The settings of [Devices] the counting runs on (read when it was switched on); null before.
    const DevicesSettings *DeviceSettings() const { return devicesSettings_.get(); }
    // The devices' names are read again now (a name given through SetDeviceName); otherwise the
    // settings file is looked at every few seconds and the lease files every minute.
    void RefreshDeviceNames();

    // ---- Ticks ---------------------------------------------------------------------------------
    // The one-second timer of a timed run, not started: the owner starts it.
    QTimer *TickTimer() const { return tickTimer_; }
    // One tick at the clock's time.
    TickResult Tick();
    // One tick at `now` (local date-time); unixTime: the same instant in seconds since 1970 when
    // known (a replay on the capture's clock). Steps the model, applies the allowance, publishes.
    TickResult TickAt(double now, double unixTime = 0.0);
    // The ticks run (and passed over) so far; the index of the latest is one less.
    long long TickCount() const { return ticks_; }
    // The figures as loaded, before any tick (the tray's first picture).
    TickResult Resting() const;
    // The latest tick's figures.
    const std::optional<TickResult> &Last() const { return last_; }

    // ---- Level and history ----------------------------------------------------------------------
    // The save timer (interval LevelSaveIntervalMs()); a fast replay saves every as many ticks.
    QTimer *SaveTimer() const { return saveTimer_; }
    // "lastshut" and "fapbytes" now; false (and reported) when the write is refused. Nothing is
    // written, and true returned, when the level is not saved.
    bool SaveLevel();
    // As SaveLevel, but a refused write raises IniWriteError (the desktop's handlers report it).
    void SaveLevelOrThrow();
    // The usage history of the program's data folder listens from now on (when allowed and on).
    void StartHistory();
    HistoryRecorder *History() const { return history_.get(); }
    // Capture stops, the timers stop, the level is saved (false: the write was refused). Runs
    // once; true when run before.
    bool Stop();

signals:
    // Ticks first..last of a fast replay were passed over: the model stood still.
    void TicksPassedOver(long long first, long long last);
    // The wall clock moved by `seconds` more than the monotonic clock since the previous tick.
    void ClockJumped(double seconds);
    // A replay on the capture thread has ended (Ok false: the file could not be read whole).
    void ReplayEnded(bool ok, const QString &error);
    // What the devices did lately: every few seconds while per-device counting is on.
    void DevicesUpdated(const tarnwick::LiveDevices &devices);

private:
    void Init();
    // Per-device counting on (once, at the start of capture) unless [Devices] count = 0.
    bool EnableDevices();
    void StartDeviceHistory();
    void DevicesTick(const TickResult &r);
    void SyncLanLists();
    void StartLan();
    long long QuietTicks(int k, double unixSeconds, int until);
    void Report(const QString &text);
    double CheckClock(double now);

    std::unique_ptr<MonitorState> ownState_;
    MonitorState *state_;
    EngineOptions options_;
    TickBus *bus_ = nullptr;
    AllowanceMeter allowance_;
    std::function<double()> clock_;
    std::function<double()> saveClock_;
    std::function<std::int64_t()> monotonic_;
    std::function<void(const QString &)> report_;
    std::function<void(const std::function<void()> &)> saveGuard_;
    QTimer *tickTimer_ = nullptr;
    QTimer *saveTimer_ = nullptr;
    std::unique_ptr<LiveCapture> live_;
    std::unique_ptr<TSniffThread> replay_;
    struct Handoff;
    std::shared_ptr<Handoff> handoff_;
    std::unique_ptr<HistoryRecorder> history_;
    // Per-device counting; the LAN capture counts into a state of its own that only classifies
    // (its counter lock guards the table then), its lists copied from the main state's.
    QString lanDevice_;
    std::unique_ptr<MonitorState> lanState_;
    std::unique_ptr<LiveCapture> lanLive_;
    std::optional<bool> devicesOn_;
    std::unique_ptr<DevicesSettings> devicesSettings_;
    std::unique_ptr<DeviceTable> deviceTable_;
    std::unique_ptr<DeviceLive> deviceLive_;
    std::unique_ptr<DeviceRecorder> deviceRecorder_;
    std::unique_ptr<DeviceNamer> deviceNamer_;
    bool devicesSeeded_ = false;
    long long devicesUpdatedAt_ = 0; // the tick count at the last DevicesUpdated
    long long ticks_ = 0;
    bool allowanceSeeded_ = false;
    bool customClock_ = false;
    bool customMonotonic_ = false;
    bool stopped_ = false;
    int saveEveryTicks_ = 10;
    std::optional<TickResult> last_, beforeLast_;
    std::optional<std::pair<double, std::int64_t>> lastClock_; // wall (day count) and monotonic ms
};

} // namespace tarnwick
