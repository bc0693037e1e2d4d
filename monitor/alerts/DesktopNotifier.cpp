/*
 * Sends an alert as an asynchronous Notify call and reports the outcome through Delivered. A bus
 * that is not connected takes the fallback at once, before Send returns. An error reply, a timeout
 * included, takes the same fallback later, from the event loop.
 */
#include "monitor/alerts/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace tarnwick {

namespace {
// The desktop entry and its icon carry the application's reverse-domain name.
const QString kAppId = QStringLiteral("io.github.kelvara.tarnwick");
}

DesktopNotifier::DesktopNotifier(Fallback fallback, QDBusConnection bus, QObject *parent)
    : QObject(parent), fallback_(std::move(fallback)), bus_(std::move(bus))
{
}

void DesktopNotifier::Send(const Alert &alert)
{
    if (!bus_.isConnected()) {
        if (fallback_) fallback_(alert);
        emit Delivered(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The notification specification wants urgency as a D-Bus byte, hence uchar: an int would go
    // out as a 32-bit integer.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(alert.Critical ? 2 : 1));
    hints.insert(QStringLiteral("desktop-entry"), kAppId);
    hints.insert(QStringLiteral("category"), QStringLiteral("network"));
    call << QStringLiteral("Tarnwick") << 0u << kAppId << alert.Title << alert.Body << QStringList() << hints
         << (alert.Critical ? 0 : -1); // critical: until the user dismisses it
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    // The reply arrives after Send has returned, so the alert is captured by value. Each call has
    // its own watcher, so several may be pending together.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, alert] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            if (fallback_) fallback_(alert);
            emit Delivered(false);
        } else {
            emit Delivered(true);
        }
    });
}

} // namespace tarnwick
