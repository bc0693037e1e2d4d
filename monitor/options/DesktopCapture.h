// The desktop's live capture: the engine's all-day capture (tried again every 5 s when its device
// goes away or the capture helper ends), with what goes wrong, and frames lost in the last
// minute, shown in the monitor window's status line.
#pragma once

#include "monitor/engine/LiveCapture.h"

#include <QObject>
#include <QString>

namespace tarnwick {

class MonitorEngine;
class TfrmGui;
struct TickResult;

class DesktopCapture : public QObject {
    Q_OBJECT
public:
    // The engine starts capturing on `device` at once; `gui` (may be null) shows the status line.
    DesktopCapture(MonitorEngine &engine, const QString &device, TfrmGui *gui, QObject *parent = nullptr);
    ~DesktopCapture() override; // Stop()
    void Stop();
    LiveCapture &Live();

private:
    void OnTick(const TickResult &r);
    void Show(const QString &text);

    MonitorEngine &engine_;
    TfrmGui *gui_;
    RecentLoss loss_;
    QString shown_;          // the status line text this class put there last
    bool lossShown_ = false; // and it was about frames lost
};

} // namespace tarnwick
