// Where one tick's figures go: the owner of the tick (the monitor window, the headless runner, or
// a remote source standing in for the local model) publishes each TickResult once; the display,
// the tray, the chart, the history, the alerts and the service listen. Listeners never recompute
// the model and never block: slow work goes off the user-interface thread.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <QObject>

namespace tarnwick {

class TickBus : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void Publish(const TickResult &r) { emit Ticked(r); }

signals:
    void Ticked(const tarnwick::TickResult &r);
};

} // namespace tarnwick
