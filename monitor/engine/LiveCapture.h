// A live capture that runs all day on a device chosen by name, for the terminal, the service and
// the desktop alike: when the device disappears (a USB adapter unplugged), cannot be opened, or
// the capture helper ends for another reason, this is reported once with the helper's reason,
// and the device is tried again every few ticks while the model ticks on; its return is
// reported too. The reason is also kept in the state (CaptureProblem) for the tick's figures.
#pragma once

#include "monitor/capture/SniffThread.h"
#include "monitor/core/MonitorState.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

// The names of the capture devices the library lists now, in its order; nothing with the
// library's error text when it cannot list them.
std::optional<QStringList> CaptureDeviceNames(QString &error);

// Frames lost in the last minute, from the running total each tick brings.
class RecentLoss {
public:
    void Add(std::int64_t total);
    std::int64_t LastMinute() const;

private:
    std::int64_t totals_[61] = {}; // the totals of the last 61 ticks, a ring
    int next_ = 0;
    int filled_ = 0;
};

class LiveCapture {
public:
    LiveCapture(MonitorState &state, QString device, std::function<void(const QString &)> report, int retryTicks = 5);
    ~LiveCapture(); // Stop()
    LiveCapture(const LiveCapture &) = delete;
    LiveCapture &operator=(const LiveCapture &) = delete;

    // Starts capturing if the device is there (otherwise waits for it); from then on OnTick
    // keeps it going.
    void Start();
    // Called by every tick: notices a capture that ended and tries the device again when due.
    void OnTick();
    // Counting stops; afterwards the packet handler never runs again.
    void Stop();
    bool Capturing() const;
    QString Device() const { return device_; }
    // Why it does not capture now; empty while it does.
    QString Problem() const { return state_.CaptureProblem; }
    // Whether that is a want of capture rights (also kept in the state, CaptureDenied).
    CaptureDenial Denial() const { return state_.CaptureDenied; }
    // The helper's capture settings, for the next start of the helper.
    HelperSettings Helper;
    // Per-device counting for each start of the helper (TSniffThread::Devices); it must outlive
    // the capture.
    CountedFrames *Devices = nullptr;
    // The first failure to open the device is also reported through ReportError (the desktop's
    // message box); later ones only through `report`.
    bool ReportFirstOpenFailure = false;
    // The running capture thread, if any (tests).
    TSniffThread *Thread() const { return thread_.get(); }

private:
    bool TryOpen();
    void Lost(const QString &reason, CaptureDenial denial = CaptureDenial::None);

    MonitorState &state_;
    QString device_;
    std::function<void(const QString &)> report_;
    int retryTicks_;
    int ticksWaited_ = 0;
    bool lost_ = false;
    bool attempted_ = false;
    QString reported_; // the last loss reported, so that each retry does not say it again
    std::unique_ptr<TSniffThread> thread_;
};

} // namespace tarnwick
