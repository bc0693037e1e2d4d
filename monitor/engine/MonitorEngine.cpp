#include "monitor/engine/MonitorEngine.h"

#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Ipv6Settings.h"
#include "monitor/core/Settings.h"
#include "monitor/devices/DeviceLive.h"
#include "monitor/devices/DeviceStore.h"
#include "monitor/engine/LiveCapture.h"
#include "monitor/engine/QuietSpan.h"
#include "monitor/history/AllowanceSeeding.h"
#include "monitor/history/HistoryRecorder.h"
#include "platform/IniFile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <time.h>

namespace tarnwick {

namespace {

double CaptureClockDateTime(double unixSeconds)
{
    const auto ms = static_cast<qint64>(unixSeconds * 1000.0);
    return ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(ms));
}

// Time since boot, suspended time included (a laptop asleep for an hour has not had its clock
// set), never set by anyone.
std::int64_t SteadyMs()
{
    timespec t{};
    if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0) ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int LevelSaveIntervalMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARNWICK_SAVE_INTERVAL_MS", &ok);
    return ok && ms > 0 ? ms : 10000;
}

// A fast replay on the capture thread hands each tick to the engine's thread and waits for it:
// the model, the window and every listener stay on one thread, and the event loop runs between
// two ticks, so the window never freezes however long the file.
struct MonitorEngine::Handoff {
    std::mutex Lock;
    std::condition_variable Done;
    bool Aborted = false;
    bool Finished = false;
    long long Result = 0;

    // On the capture thread: runs `work` on the engine's thread; 0 once aborted.
    long long Run(MonitorEngine *engine, std::shared_ptr<Handoff> self, std::function<long long()> work)
    {
        {
            std::lock_guard lock(Lock);
            if (Aborted) return 0;
            Finished = false;
        }
        QPointer<MonitorEngine> guard(engine);
        QMetaObject::invokeMethod(
            engine,
            [self, guard, work = std::move(work)] {
                {
                    std::lock_guard lock(self->Lock);
                    if (self->Aborted) return;
                }
                const long long result = guard ? work() : 0;
                std::lock_guard lock(self->Lock);
                self->Result = result;
                self->Finished = true;
                self->Done.notify_all();
            },
            Qt::QueuedConnection);
        std::unique_lock lock(Lock);
        Done.wait(lock, [this] { return Finished || Aborted; });
        return Aborted ? 0 : Result;
    }

    void Abort()
    {
        std::lock_guard lock(Lock);
        Aborted = true;
        Done.notify_all();
    }
};

MonitorEngine::MonitorEngine(EngineOptions options, QObject *parent)
    : QObject(parent), ownState_(std::make_unique<MonitorState>()), state_(ownState_.get()), options_(std::move(options))
{
    Init();
}

MonitorEngine::MonitorEngine(MonitorState &state, EngineOptions options, QObject *parent)
    : QObject(parent), state_(&state), options_(std::move(options))
{
    Init();
}

void MonitorEngine::Init()
{
    bus_ = new TickBus(this);
    clock_ = [] { return NowDateTimeValue(); };
    saveClock_ = [] { return NowDateTimeValue(); };
    monotonic_ = SteadyMs;
    report_ = [](const QString &text) { ReportError(text); };
    SetSaveGuard({});
    // The history counts the quiet seconds a fast replay passes over; the cycle's counted minutes
    // must be the same ones.
    allowance_.CountPassedOverTicks(options_.Fast);

    tickTimer_ = new QTimer(this);
    tickTimer_->setObjectName(QStringLiteral("SpeedsTimer"));
    tickTimer_->setInterval(1000);
    connect(tickTimer_, &QTimer::timeout, this, [this] { Tick(); });

    const int saveMs = LevelSaveIntervalMs();
    saveEveryTicks_ = std::max(1, saveMs / 1000);
    saveTimer_ = new QTimer(this);
    saveTimer_->setObjectName(QStringLiteral("Timer2"));
    saveTimer_->setInterval(saveMs);
    connect(saveTimer_, &QTimer::timeout, this, [this] { SaveLevel(); });
}

MonitorEngine::~MonitorEngine()
{
    // Counting stops; the last save is the owner's Stop(), which an early end skips on purpose.
    tickTimer_->stop();
    saveTimer_->stop();
    StopCapture();
    // The recorders write the minute in progress as they end, before the bus goes.
    if (deviceLive_) deviceLive_->Finish();
    deviceRecorder_.reset();
    history_.reset();
    deviceNamer_.reset();
}

void MonitorEngine::SetClock(std::function<double()> clock)
{
    customClock_ = bool(clock);
    clock_ = clock ? std::move(clock) : std::function<double()>([] { return NowDateTimeValue(); });
    lastClock_.reset();
}

void MonitorEngine::SetSaveClock(std::function<double()> clock)
{
    saveClock_ = clock ? std::move(clock) : std::function<double()>([] { return NowDateTimeValue(); });
}

void MonitorEngine::SetMonotonicClock(std::function<std::int64_t()> clock)
{
    customMonotonic_ = bool(clock);
    monotonic_ = clock ? std::move(clock) : std::function<std::int64_t()>(SteadyMs);
    lastClock_.reset();
}

void MonitorEngine::SetReporter(std::function<void(const QString &)> report)
{
    report_ = report ? std::move(report) : std::function<void(const QString &)>([](const QString &t) { ReportError(t); });
}

void MonitorEngine::SetSaveGuard(std::function<void(const std::function<void()> &)> guard)
{
    if (guard) {
        saveGuard_ = std::move(guard);
        return;
    }
    saveGuard_ = [](const std::function<void()> &save) {
        try {
            save();
        } catch (const IniWriteError &e) {
            ReportError(QString::fromUtf8(e.what()));
        }
    };
}

void MonitorEngine::Report(const QString &text)
{
    report_(text);
}

// ---- Capture -----------------------------------------------------------------------------------

void MonitorEngine::StartLive(const QString &device, bool reportFirstOpenFailure)
{
    StopCapture();
    const bool devices = EnableDevices();
    live_ = std::make_unique<LiveCapture>(*state_, device, [this](const QString &text) { Report(text); });
    live_->ReportFirstOpenFailure = reportFirstOpenFailure;
    if (devices && !lanState_) live_->Devices = deviceTable_.get();
    // Every tick, after its listeners: a capture that ended is noticed, the device tried again.
    connect(bus_, &TickBus::Ticked, this, [this] {
        if (live_) live_->OnTick();
        if (lanLive_) lanLive_->OnTick();
    });
    live_->Start();
    if (devices && lanState_) StartLan();
}

void MonitorEngine::SyncLanLists()
{
    // The LAN capture classifies by the same rules as the totals' capture (its own device's IPv6
    // prefixes aside, which it reads itself): the lists are copied when they differ.
    MonitorState &lan = *lanState_;
    if (lan.LanIps != state_->LanIps) lan.SetLanIps(state_->LanIps);
    if (lan.IgnoredIps != state_->IgnoredIps) lan.SetIgnoredIps(state_->IgnoredIps);
    if (lan.Ipv6LocalPrefixes != state_->Ipv6LocalPrefixes) SetIpv6LocalPrefixes(lan, state_->Ipv6LocalPrefixes);
    if (lan.Ipv6IgnoredPrefixes != state_->Ipv6IgnoredPrefixes) SetIpv6IgnoredPrefixes(lan, state_->Ipv6IgnoredPrefixes);
    bool count6, adapter6, all192;
    {
        std::lock_guard lock(state_->CounterLock);
        count6 = state_->CountIpv6;
        adapter6 = state_->Ipv6UseAdapterPrefixes;
        all192 = state_->UseAll192;
    }
    bool same;
    {
        std::lock_guard lock(lan.CounterLock);
        same = lan.CountIpv6 == count6 && lan.Ipv6UseAdapterPrefixes == adapter6 && lan.UseAll192 == all192;
        lan.UseAll192 = all192;
    }
    if (!same) SetIpv6Choices(lan, count6, adapter6);
}

void MonitorEngine::StartLan()
{
    SyncLanLists();
    lanLive_ = std::make_unique<LiveCapture>(*lanState_, lanDevice_, [this](const QString &text) { Report(text); });
    lanLive_->Devices = deviceTable_.get();
    lanLive_->Helper = live_ ? live_->Helper : HelperSettings{};
    lanLive_->Start();
}

void MonitorEngine::StartReplayThread(const QString &device)
{
    StopCapture();
    replay_ = std::make_unique<TSniffThread>(*state_);
    replay_->DeviceName = device;
    // A replay attributes on its own frames: a LAN device is for live capture only.
    lanDevice_.clear();
    if (EnableDevices()) replay_->Devices = deviceTable_.get();
    replay_->ReplayFile = options_.ReplayFile;
    replay_->ReplayFast = options_.Fast;
    if (options_.Fast) {
        handoff_ = std::make_shared<Handoff>();
        std::shared_ptr<Handoff> h = handoff_;
        replay_->ReplayTick = [this, h](int, double unixSeconds) {
            return h->Run(this, h, [this, unixSeconds]() -> long long {
                       TickAt(CaptureClockDateTime(unixSeconds), unixSeconds);
                       return !options_.TickLimit || ticks_ < *options_.TickLimit ? 1 : 0;
                   }) != 0;
        };
        replay_->ReplayQuiet = [this, h](int k, double unixSeconds, int until) {
            return h->Run(this, h, [this, k, unixSeconds, until] { return QuietTicks(k, unixSeconds, until); });
        };
        // Said once the thread has ended, on this thread.
        auto *watch = new QTimer(this);
        watch->setInterval(50);
        connect(watch, &QTimer::timeout, this, [this, watch] {
            if (!replay_ || replay_->Running() || replay_->Status() == CaptureStatus::Created) return;
            watch->stop();
            watch->deleteLater();
            const QString error = replay_->OpenError().isEmpty() ? replay_->EndError() : replay_->OpenError();
            emit ReplayEnded(error.isEmpty(), error);
        });
        watch->start();
    }
    replay_->Resume();
}

ReplayOutcome MonitorEngine::RunFastReplay(const std::function<bool()> &goOn)
{
    lanDevice_.clear();
    CountedFrames *devices = EnableDevices() ? deviceTable_.get() : nullptr;
    return ReplayOnCaptureClock(
        options_.ReplayFile, *state_,
        [this, &goOn](int, double unixSeconds) {
            TickAt(CaptureClockDateTime(unixSeconds), unixSeconds);
            return (!options_.TickLimit || ticks_ < *options_.TickLimit) && goOn();
        },
        [this](int k, double unixSeconds, int until) { return QuietTicks(k, unixSeconds, until); }, devices);
}

void MonitorEngine::StopCapture()
{
    if (handoff_) handoff_->Abort();
    if (replay_) replay_->Stop();
    if (live_) live_->Stop();
    if (lanLive_) lanLive_->Stop();
}

// ---- Devices -----------------------------------------------------------------------------------

bool MonitorEngine::EnableDevices()
{
    if (devicesOn_) return *devicesOn_;
    devicesSettings_ = std::make_unique<DevicesSettings>(ReadDevicesSettings());
    if (!devicesSettings_->CountProblem.isEmpty()) Report(devicesSettings_->CountProblem);
    devicesOn_ = devicesSettings_->Count;
    if (!devicesSettings_->Count) return false;
    if (!lanDevice_.isEmpty()) lanState_ = std::make_unique<MonitorState>();
    deviceTable_ = std::make_unique<DeviceTable>();
    deviceTable_->SetOwnMacs(devicesSettings_->OwnMacs);
    deviceLive_ = std::make_unique<DeviceLive>(lanState_ ? lanState_->CounterLock : state_->CounterLock, *deviceTable_);
    deviceNamer_ = std::make_unique<DeviceNamer>();
    devicesUpdatedAt_ = ticks_;
    if (history_) StartDeviceHistory();
    return true;
}

void MonitorEngine::StartDeviceHistory()
{
    if (deviceRecorder_ || !deviceLive_ || !history_) return;
    deviceRecorder_ = std::make_unique<DeviceRecorder>(DataDirectory(), ReadHistorySettings(), nullptr,
                                                       [this](const QString &text) { Report(text); });
    deviceLive_->SetRecorder(deviceRecorder_.get());
}

void MonitorEngine::RefreshDeviceNames()
{
    if (deviceNamer_) deviceNamer_->Refresh();
}

void MonitorEngine::DevicesTick(const TickResult &r)
{
    const AllowancePlan &plan = allowance_.Plan();
    // The day and the cycle so far come from the history, read at the first tick (on a fast
    // replay, on the capture's clock) before this run adds to it.
    if (!devicesSeeded_) {
        devicesSeeded_ = true;
        const QString path = HistoryDatabasePath(DataDirectory());
        if (history_ && QFileInfo::exists(path)) {
            DeviceStore store(path, false);
            if (store.Ok()) deviceLive_->Seed(store, r.Now, plan);
        }
    }
    deviceLive_->Add(r, plan);
    const long long interval = ticks_ - devicesUpdatedAt_;
    if (interval < kDevicesUpdateTicks) return;
    devicesUpdatedAt_ = ticks_;
    if (lanState_) SyncLanLists();
    deviceNamer_->Want(deviceLive_->Known());
    const double unixTime = r.UnixTime != 0.0 ? r.UnixTime : double(FromDateTimeValue(r.Now).toMSecsSinceEpoch()) / 1000.0;
    const LiveDevices devices = deviceLive_->Build(
        unixTime, double(interval), plan.Kind == PlanKind::MonthlyAllowance, [this](const QString &key, const QStringList &) {
            const QString named = deviceNamer_->Name(key);
            if (!named.isEmpty()) return named;
            // Not named by the thread yet: a name given in the settings at the start, else the key.
            const auto given = devicesSettings_->Names.find(key);
            return given != devicesSettings_->Names.end() ? given->second : key;
        });
    emit DevicesUpdated(devices);
}

// ---- Ticks -------------------------------------------------------------------------------------

double MonitorEngine::CheckClock(double now)
{
    // A test's own wall clock runs at its own pace: checked only against a clock it gives too.
    if (customClock_ && !customMonotonic_) return 0.0;
    const std::int64_t mono = monotonic_();
    double jump = 0.0;
    if (lastClock_) {
        const double wallSeconds = (now - lastClock_->first) * 86400.0;
        const double monoSeconds = double(mono - lastClock_->second) / 1000.0;
        jump = wallSeconds - monoSeconds;
        if (std::fabs(jump) <= kClockJumpSeconds) jump = 0.0;
    }
    lastClock_ = std::make_pair(now, mono);
    return jump;
}

TickResult MonitorEngine::Tick()
{
    const double now = clock_();
    const double jump = CheckClock(now);
    if (jump != 0.0) {
        Report(QStringLiteral("the clock was set %1 by %2; the time in between is not counted")
                   .arg(jump > 0 ? QStringLiteral("forward") : QStringLiteral("back"))
                   .arg(FormatDuration(static_cast<std::int32_t>(std::min(std::fabs(jump), 2147483647.0)))));
        emit ClockJumped(jump);
    }
    TickResult r = TickAt(now);
    return r;
}

TickResult MonitorEngine::TickAt(double now, double unixTime)
{
    TickResult r = FapTick(*state_, now);
    r.UnixTime = unixTime;
    if (lanLive_) {
        std::lock_guard lock(lanState_->CounterLock);
        r.LanCapture = TickResult::LanCaptureFigures{lanDevice_, lanState_->CaptureDroppedFrames, lanState_->CaptureProblem};
    }
    {
        std::lock_guard lock(state_->CounterLock);
        r.PrevFapBytes = state_->PrevFapBytes;
        state_->PrevFapBytes = r.FapBytes;
    }
    // The cycle so far comes from the history of the run's own folder, read at the first tick
    // under a monthly allowance (on a fast replay, on the capture's clock), before this run adds
    // to it; a run that keeps nothing reads none of it.
    if (!allowanceSeeded_ && allowance_.Plan().Kind == PlanKind::MonthlyAllowance) {
        allowanceSeeded_ = true;
        if (options_.SavesLevel) allowance_.Seed(LoadAllowanceSeed(now));
    }
    allowance_.Apply(r);
    const long long k = ticks_++;
    beforeLast_ = last_;
    last_ = r;
    bus_->Publish(r);
    if (deviceLive_) DevicesTick(r);
    // Every 10 s of the run's own clock: a fast replay's is the capture's.
    if (options_.Fast && k > 0 && k % saveEveryTicks_ == 0) SaveLevel();
    return r;
}

long long MonitorEngine::QuietTicks(int k, double unixSeconds, int until)
{
    if (!last_ || !beforeLast_ || !ModelAtRest(*beforeLast_, *last_)) return 0;
    long long n = until - k;
    if (options_.TickLimit) n = std::min(n, *options_.TickLimit - ticks_ - 1); // the last tick asked for runs
    n = TicksUnderSameLimit(*state_, unixSeconds - 1.0, n);
    if (n < 2) return 0;
    const long long first = ticks_;
    ticks_ += n;
    emit TicksPassedOver(first, ticks_ - 1);
    if ((ticks_ - 1) / saveEveryTicks_ > (first - 1) / saveEveryTicks_ && first > 0) SaveLevel();
    return n;
}

TickResult MonitorEngine::Resting() const
{
    TickResult start;
    {
        std::lock_guard lock(state_->CounterLock);
        start.FapBytes = state_->FapBytes;
        start.FapMax = state_->FapMax;
        start.ThrottleLimit = state_->ThrottleLimit;
        start.CutOff = state_->CutOff;
        start.Totals.TotalDown = state_->Totals.TotalDown;
        start.Totals.TotalUp = state_->Totals.TotalUp;
    }
    start.FapRecharge = state_->FapRecharge;
    start.Throttled = start.FapBytes > start.ThrottleLimit;
    if (start.FapMax != 0) {
        start.LevelFraction = double(start.FapMax - double(start.FapBytes)) / start.FapMax;
        start.LevelPercent = static_cast<std::int32_t>(std::floor(start.LevelFraction * 100.0));
    }
    start.RemainingAllowance = double(start.FapMax) - start.FapBytes;
    return start;
}

// ---- Level and history -------------------------------------------------------------------------

void MonitorEngine::SaveLevelOrThrow()
{
    if (!options_.SavesLevel) return;
    std::int32_t fap;
    {
        std::lock_guard lock(state_->CounterLock);
        fap = state_->FapBytes;
    }
    tarnwick::SaveLevel(fap, saveClock_(), QString(), options_.Locale);
}

bool MonitorEngine::SaveLevel()
{
    bool saved = false;
    saveGuard_([&] {
        SaveLevelOrThrow();
        saved = true;
    });
    return saved;
}

void MonitorEngine::StartHistory()
{
    if (history_) return;
    history_ = tarnwick::StartHistory(options_.SavesLevel);
    if (!history_) return;
    // On a fast replay the quiet seconds passed over count as the ticks they stand for.
    history_->CountPassedOverTicks(options_.Fast);
    history_->Listen(bus_);
    StartDeviceHistory();
}

bool MonitorEngine::Stop()
{
    if (stopped_) return true;
    stopped_ = true;
    tickTimer_->stop();
    saveTimer_->stop();
    StopCapture(); // counting stops before the last save
    return SaveLevel();
}

} // namespace tarnwick
