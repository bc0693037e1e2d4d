// The desktop's live capture: the shared all-day capture (tried again every 5 s when its device
// goes away or the capture helper ends), driven by the monitor window's tick, with what goes
// wrong, and frames lost in the last minute, shown in the window's status line.
#pragma once

#include "monitor/service/LiveCapture.h"

#include <QObject>
#include <QString>
#include <memory>

namespace tarnwick {

class TfrmGui;
class TickBus;
struct TickResult;

class DesktopCapture : public QObject {
    Q_OBJECT
public:
    // Starts capturing on `device` at once; `gui` (may be null) shows the status line.
    DesktopCapture(MonitorState &state, const QString &device, TfrmGui *gui, QObject *parent = nullptr);
    ~DesktopCapture() override; // Stop()
    void Stop();
    LiveCapture &Live() { return live_; }

private:
    void OnTick(const TickResult &r);
    void Show(const QString &text);

    LiveCapture live_;
    TfrmGui *gui_;
    RecentLoss loss_;
    QString shown_;          // the status line text this class put there last
    bool lossShown_ = false; // and it was about frames lost
};

} // namespace tarnwick
