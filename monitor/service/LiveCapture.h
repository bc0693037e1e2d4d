// A live capture that runs all day on a device chosen by name: when the device disappears (a
// USB adapter unplugged) or cannot be opened, this is reported once and the device is tried
// again every few ticks, while the model ticks on; its return is reported too.
#pragma once

#include "monitor/capture/SniffThread.h"
#include "monitor/core/MonitorState.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

// The names of the capture devices the library lists now, in its order; nothing with the
// library's error text when it cannot list them.
std::optional<QStringList> CaptureDeviceNames(QString &error);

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

private:
    bool TryOpen();

    MonitorState &state_;
    QString device_;
    std::function<void(const QString &)> report_;
    int retryTicks_;
    int ticksWaited_ = 0;
    bool lost_ = false;
    std::unique_ptr<TSniffThread> thread_;
};

} // namespace tarnwick
