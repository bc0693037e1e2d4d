#include "monitor/service/SystemdNotify.h"

#include <systemd/sd-daemon.h>

namespace tarnwick {

void NotifyReady()
{
    sd_notify(0, "READY=1");
}

void NotifyWatchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

void NotifyStopping()
{
    sd_notify(0, "STOPPING=1");
}

void NotifyStatus(const QString &text)
{
    // One line: a line break would start another assignment of the notification.
    QByteArray line = text.toUtf8();
    line.replace('\n', ' ');
    sd_notify(0, ("STATUS=" + line).constData());
}

} // namespace tarnwick
