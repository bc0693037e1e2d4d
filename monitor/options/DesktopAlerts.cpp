/*
 * Builds one alert path owned by the monitor window: ticks and device updates enter the center,
 * whose sink hands its alerts to the notifier.
 */
#include "monitor/options/DesktopAlerts.h"

#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/DesktopNotifier.h"
#include "monitor/engine/MonitorEngine.h"
#include "monitor/options/AlertsPage.h"
#include "monitor/options/Mainunit.h"
#include "monitor/window/Guiunit.h"

namespace tarnwick {

AlertCenter *AttachDesktopAlerts(TfrmGui &gui, TfrmMain &main, bool remember)
{
    auto *center = new AlertCenter(QString(), &gui);
    center->SetRemember(remember);
    center->setObjectName(QStringLiteral("Alerts"));
    TfrmGui *window = &gui;
    // The callback can hold a bare window pointer because the window owns the notifier and deletes
    // it.
    auto *notifier = new DesktopNotifier(
        [window](const Alert &a) { window->ShowBalloon(a.Title, a.Body, a.Critical); }, QDBusConnection::sessionBus(), &gui);
    notifier->setObjectName(QStringLiteral("AlertsNotifier"));
    center->AddSink([notifier](const Alert &a) { notifier->Send(a); });
    if (gui.Ticks) center->Listen(*gui.Ticks);
    center->ListenDevices(&gui.Engine(), &MonitorEngine::DevicesUpdated);
    if (auto *page = main.findChild<AlertsPage *>()) {
        // The page outlives the window in a desktop session; Qt drops these connections when their
        // receivers are deleted.
        QObject::connect(page, &AlertsPage::Accepted, center, &AlertCenter::SetSettings);
        // A sample goes straight to the notifier, bypassing the center and its rules.
        QObject::connect(page, &AlertsPage::TestRequested, notifier, &DesktopNotifier::Send);
    }
    return center;
}

} // namespace tarnwick
