// Runs the user's --alert-command for each alert: split into a program and its arguments (never
// through a shell), the alert in TARNWICK_ALERT_* environment variables, one command at a time
// from a bounded queue, killed at its time-out. A failure is reported and never ends the program;
// nothing here ever waits, so the tick goes on while a command runs.
#pragma once

#include "monitor/alerts/AlertRules.h"

#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <deque>
#include <functional>

class QProcess;
class QTimer;

namespace tarnwick {

// The variables an alert adds to the command's environment (a per-device alert's device in
// TARNWICK_ALERT_DEVICE_NAME, _MAC, empty when none, and _BYTES).
QProcessEnvironment AlertEnvironment(const Alert &alert, QProcessEnvironment base = QProcessEnvironment::systemEnvironment());

class AlertCommandRunner : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kQueueLimit = 16;
    // How long a command that is stopped gets to end on SIGTERM before it is killed.
    static constexpr int kStopGraceMs = 1000;

    // `report` receives one line for each failure (a command that cannot start, ends with a
    // non-zero status, is killed at its time-out, or an alert dropped from a full queue).
    AlertCommandRunner(const QString &command, int timeoutMs, std::function<void(const QString &)> report,
                       QObject *parent = nullptr);
    ~AlertCommandRunner() override;

    // Queues the alert; returns at once.
    void Run(const Alert &alert);
    bool Idle() const;
    // Lets the queue drain within `ms` milliseconds, running the event loop; what is still
    // running then is stopped as by Stop().
    void Drain(int ms);
    // The program ends: the queue is dropped and the running command's process group (the
    // command and what it started) gets SIGTERM, and SIGKILL if anything of it is still there
    // after kStopGraceMs. Never waits longer than that grace (the reaping of a killed process
    // aside); the stopped command is reported.
    void Stop();

signals:
    void Finished(const QString &kind, bool ok);

private:
    void StartNext();
    void Done(bool ok, const QString &failure);
    void KillRunning();
    // Ends the running command's process group as Stop() says.
    void EndRunningGroup();

    QString program_;
    QStringList arguments_;
    int timeoutMs_;
    std::function<void(const QString &)> report_;
    std::deque<Alert> queue_;
    QProcess *running_ = nullptr;
    QString runningKind_;
    QTimer *deadline_ = nullptr;
    bool timedOut_ = false;
    bool stopped_ = false; // the running command was stopped with the program
};

} // namespace tarnwick
