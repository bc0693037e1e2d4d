/*
 * Turns each alert into one run of the user's command and reports how that run ended. Run queues
 * an alert, StartNext launches the oldest one, and the process's finished or errorOccurred signal
 * leads to Done, which frees the slot and schedules the next StartNext. A non-null running_ means
 * the slot is taken, and the signal handlers compare against it to ignore a process already dealt
 * with. Time-outs, results and the next start all arrive through the event loop, so one must be
 * running.
 */
#include "monitor/alerts/AlertCommand.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace tarnwick {

// Works on its own copy of `env`. Figures are plain digits from QString::number, without the
// user's digit grouping, so a script can calculate with them; title and body may carry localised
// numbers.
QProcessEnvironment AlertEnvironment(const Alert &a, QProcessEnvironment env)
{
    env.insert(QStringLiteral("TARNWICK_ALERT_KIND"), AlertKindName(a.Kind));
    env.insert(QStringLiteral("TARNWICK_ALERT_TITLE"), a.Title);
    env.insert(QStringLiteral("TARNWICK_ALERT_BODY"), a.Body);
    env.insert(QStringLiteral("TARNWICK_ALERT_URGENCY"), a.Critical ? QStringLiteral("critical") : QStringLiteral("normal"));
    if (a.Allowance) {
        // A monthly allowance's figures, in bytes; the bucket's do not apply.
        const AllowanceFigures &f = *a.Allowance;
        env.insert(QStringLiteral("TARNWICK_ALERT_USED"), QString::number(f.Used));
        env.insert(QStringLiteral("TARNWICK_ALERT_ALLOWANCE"), QString::number(f.Allowance));
        env.insert(QStringLiteral("TARNWICK_ALERT_LEFT"), QString::number(f.Left));
        env.insert(QStringLiteral("TARNWICK_ALERT_BUDGET"), QString::number(f.DailyBudget));
        env.insert(QStringLiteral("TARNWICK_ALERT_USED_TODAY"), QString::number(f.UsedToday));
        // Without a projection the variable is still defined, but empty.
        env.insert(QStringLiteral("TARNWICK_ALERT_PROJECTED"), f.Projected ? QString::number(*f.Projected) : QString());
    } else {
        env.insert(QStringLiteral("TARNWICK_ALERT_FAPBYTES"), QString::number(a.FapBytes));
        env.insert(QStringLiteral("TARNWICK_ALERT_FAPMAX"), QString::number(a.FapMax));
        env.insert(QStringLiteral("TARNWICK_ALERT_THROTTLE_LIMIT"), QString::number(a.ThrottleLimit));
    }
    env.insert(QStringLiteral("TARNWICK_ALERT_SECONDS"), a.Seconds ? QString::number(*a.Seconds) : QString());
    // The unit depends on the kind: 80 means 80 % for a level or a device's share of the cycle,
    // but a device's daily threshold is in decimal gigabytes.
    if (a.Kind == AlertKind::Level || a.Kind == AlertKind::AllowanceLevel || a.Device)
        env.insert(QStringLiteral("TARNWICK_ALERT_THRESHOLD"), QString::number(a.Threshold));
    if (a.Device) {
        env.insert(QStringLiteral("TARNWICK_ALERT_DEVICE_NAME"), a.Device->Name);
        env.insert(QStringLiteral("TARNWICK_ALERT_DEVICE_MAC"), a.Device->Mac);
        env.insert(QStringLiteral("TARNWICK_ALERT_DEVICE_BYTES"), QString::number(a.Device->Bytes));
    } else {
        // Not left over from the program's own environment for an alert of no device.
        for (const char *name : {"TARNWICK_ALERT_DEVICE_NAME", "TARNWICK_ALERT_DEVICE_MAC", "TARNWICK_ALERT_DEVICE_BYTES"})
            env.remove(QLatin1String(name));
    }
    return env;
}

AlertCommandRunner::AlertCommandRunner(const QString &command, int timeoutMs, std::function<void(const QString &)> report,
                                       QObject *parent)
    : QObject(parent), timeoutMs_(timeoutMs), report_(std::move(report))
{
    // Quotes group words, but nothing is expanded: `say "a b" $X` gives program `say` with
    // arguments `a b` and a literal `$X`. An empty command leaves program_ empty, and Run then
    // ignores every alert.
    arguments_ = QProcess::splitCommand(command);
    if (!arguments_.isEmpty()) program_ = arguments_.takeFirst();
    deadline_ = new QTimer(this);
    deadline_->setSingleShot(true);
    connect(deadline_, &QTimer::timeout, this, [this] {
        // Set before the kill, so that the finished handler can tell a time-out from a crash.
        timedOut_ = true;
        KillRunning();
    });
}

AlertCommandRunner::~AlertCommandRunner()
{
    queue_.clear();
    if (running_) {
        // Nothing is reported from here: the receivers may be gone already.
        running_->disconnect(this);
        EndRunningGroup();
        delete running_;
    }
}

bool AlertCommandRunner::Idle() const
{
    // Both are tested because between Done and its deferred StartNext nothing runs while alerts
    // may still wait.
    return !running_ && queue_.empty();
}

void AlertCommandRunner::Run(const Alert &alert)
{
    if (program_.isEmpty()) return;
    // Counts waiting alerts only: with one command running, 17 alerts can be held. The newcomer is
    // dropped, not the oldest.
    if (queue_.size() >= kQueueLimit) {
        report_(QStringLiteral("alert command: queue full, \"%1\" alert dropped").arg(AlertKindName(alert.Kind)));
        return;
    }
    queue_.push_back(alert);
    if (!running_) StartNext();
}

void AlertCommandRunner::KillRunning()
{
    if (!running_) return;
    // The command runs in a process group of its own, so that what it started goes with it.
    const qint64 pid = running_->processId();
    // A negative pid addresses the whole group. Pid 0 means no process, and kill(0) would hit this
    // program's own group.
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    running_->kill();
}

void AlertCommandRunner::StartNext()
{
    // Run may have started a command before Done's deferred call arrives; that call then ends
    // here.
    if (running_ || queue_.empty()) return;
    const Alert alert = queue_.front();
    queue_.pop_front();

    auto *p = new QProcess(this);
    running_ = p;
    runningKind_ = AlertKindName(alert.Kind);
    timedOut_ = false;
    stopped_ = false;
    p->setProgram(program_);
    p->setArguments(arguments_);
    p->setProcessEnvironment(AlertEnvironment(alert));
    p->setStandardInputFile(QProcess::nullDevice());
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(QProcess::nullDevice());
    // Runs in the child before the command is executed, making the group's id equal the pid that
    // the kills negate. Only async-signal-safe calls belong here.
    p->setChildProcessModifier([] { ::setpgid(0, 0); });
    connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus status) {
        if (p != running_) return;
        // The flags come first, as a command killed by a signal also arrives as CrashExit.
        if (stopped_) Done(false, QStringLiteral("stopped as the program ends"));
        else if (timedOut_) Done(false, QStringLiteral("timed out after %1 ms, killed").arg(timeoutMs_));
        else if (status == QProcess::CrashExit) Done(false, QStringLiteral("ended by a signal"));
        else if (code != 0) Done(false, QStringLiteral("exit status %1").arg(code));
        else Done(true, QString());
    });
    connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError error) {
        // Only a failed start has no finished signal to follow; acting on a crash here would lose
        // its reason.
        if (p != running_ || error != QProcess::FailedToStart) return;
        Done(false, QStringLiteral("cannot start \"%1\": %2").arg(program_, p->errorString()));
    });
    // Armed before start(), so that a failure signalled from within start() finds a timer for Done
    // to stop.
    deadline_->start(timeoutMs_);
    p->start();
}

void AlertCommandRunner::Done(bool ok, const QString &failure)
{
    deadline_->stop();
    QProcess *p = running_;
    running_ = nullptr;
    // Not deleted directly, since Done runs inside one of this process's own signals.
    p->deleteLater();
    if (!ok) report_(QStringLiteral("alert command for \"%1\" failed: %2").arg(runningKind_, failure));
    emit Finished(runningKind_, ok);
    // Started from the event loop, not from inside this process's own signal.
    QTimer::singleShot(0, this, [this] { StartNext(); });
}

void AlertCommandRunner::Drain(int ms)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (Idle() || clock.elapsed() >= ms) loop.quit();
    });
    poll.start(10);
    // The nested loop delivers the finished signals, the deadline and the deferred starts that
    // empty the queue.
    if (!Idle()) loop.exec();
    if (!Idle()) Stop();
}

void AlertCommandRunner::Stop()
{
    queue_.clear();
    if (!running_) return;
    // Set before the group is ended: the wait in there emits finished, and Done runs before it
    // returns.
    stopped_ = true;
    deadline_->stop();
    EndRunningGroup();
}

void AlertCommandRunner::EndRunningGroup()
{
    // Both are kept locally, as Done may clear running_ during the wait and processId() is 0 once
    // the command has ended.
    QProcess *const p = running_;
    if (!p) return;
    const pid_t group = static_cast<pid_t>(p->processId());
    if (group <= 0) { // it never started
        p->kill();
        p->waitForFinished(kStopGraceMs);
        return;
    }
    ::kill(-group, SIGTERM);
    // Until the whole group is gone or the grace is over. Waiting for the command itself also
    // reaps it (and reports it, through its finished signal), after which only what it started
    // keeps the group.
    QElapsedTimer clock;
    clock.start();
    bool leaderDone = false;
    while (clock.elapsed() < kStopGraceMs) {
        if (!leaderDone) {
            leaderDone = p->state() == QProcess::NotRunning || p->waitForFinished(10);
        } else {
            // Signal 0 sends nothing and only tests whether the group still has a member.
            if (::kill(-group, 0) != 0 && errno == ESRCH) return;
            ::usleep(10 * 1000);
        }
    }
    // What is left ignored SIGTERM, or is still on its way out.
    ::kill(-group, SIGKILL);
    if (!leaderDone && p->state() != QProcess::NotRunning) {
        p->kill();
        // A killed process ends at once; this only bounds the wait for it to be reaped.
        p->waitForFinished(kStopGraceMs);
    }
}

} // namespace tarnwick
