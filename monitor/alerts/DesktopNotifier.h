// Alerts on the desktop: a notification through the freedesktop notification service on the
// session bus, or, when no service answers, the fallback the window offers (the tray's balloon).
// Never a modal box, and never a blocking call: the bus is asked asynchronously.
#pragma once

#include "monitor/alerts/AlertRules.h"

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace tarnwick {

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using Fallback = std::function<void(const Alert &)>;
    // `bus` defaults to the session bus; tests pass a bus of their own.
    explicit DesktopNotifier(Fallback fallback, QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject *parent = nullptr);

    void Send(const Alert &alert);

    static constexpr int kCallTimeoutMs = 5000;

signals:
    // After each alert: whether the notification service took it (false: the fallback ran).
    void Delivered(bool byService);

private:
    Fallback fallback_;
    QDBusConnection bus_;
};

} // namespace tarnwick
