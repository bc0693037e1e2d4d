// Reports to the service manager when the program runs as a notify-type unit: ready once the
// service listens and the first tick is done, alive on every tick (so a stalled tick gets the
// unit restarted by its watchdog), stopping at the end. Without a manager these do nothing.
#pragma once

#include <QString>

namespace tarnwick {

void NotifyReady();
void NotifyWatchdog();
void NotifyStopping();
void NotifyStatus(const QString &text);

} // namespace tarnwick
