// A desktop that shows the bucket of a Tarnwick service (on the gateway) instead of counting
// itself: no capture and no local model; the service's ticks drive the monitor window, the tray
// picture and the chart through ShowTick, with the figures as served. While the service cannot
// be reached the status line says so and the figures are shown stale. Each change of the
// connection's state (and each new reason why the service cannot be shown) is also logged on
// standard error, once, so that a desktop started from a terminal or by a session manager says
// what it is showing.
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
    // The status line, and the log when `logged` differs from what was logged last.
    void Say(const QString &text, const QString &logged);

    TfrmGui &gui_;
    RemoteSource source_;
    QString lastLogged_;
};

// Called just after the options form's first activation, so that a desktop showing a service connects
// before (and whether or not) the options are accepted, and again by the first acceptance. When
// --source (or, without it, "url" in [Source] of tarnwick.ini) names a service, starts showing it
// (the session is a child of `owner`) and returns true; false: this computer counts for itself.
// An address that is not usable is reported and the computer counts for itself. Only the first
// call for an owner decides and reports; later ones return the same answer.
bool StartRemoteSession(QObject *owner, TfrmGui *gui, const QString &sourceOption);

} // namespace tarnwick
