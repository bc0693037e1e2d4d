// A desktop that shows the bucket of a Tarnwick service (on the gateway) instead of counting
// itself: no capture and no local model; the service's ticks drive the monitor window, the tray
// picture and the chart through ShowTick, with the figures as served. While the service cannot
// be reached the status line says so and the figures are shown stale.
#pragma once

#include "monitor/service/RemoteSource.h"

#include <QObject>
#include <QString>

namespace tarnwick {

class TfrmGui;

class RemoteSession : public QObject {
    Q_OBJECT
public:
    RemoteSession(TfrmGui &gui, QUrl eventsUrl, QString token, QObject *parent = nullptr);
    RemoteSource *Source() { return &source_; }

private:
    TfrmGui &gui_;
    RemoteSource source_;
};

// Called by the first acceptance. When --source (or, without it, "url" in [Source] of
// tarnwick.ini) names a service, starts showing it (the session is a child of `owner`) and
// returns true; false: this computer counts for itself. An address that is not usable is
// reported and the computer counts for itself.
bool StartRemoteSession(QObject *owner, TfrmGui *gui, const QString &sourceOption);

} // namespace tarnwick
