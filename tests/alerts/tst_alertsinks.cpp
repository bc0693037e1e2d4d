// Where alerts go: a notification service on a session bus of the test's own records what the
// program sends; without a service the fallback (the tray's balloon) takes the alert; the alert
// command gets the alert in its environment, never through a shell, and is killed at its time-out.
#include "monitor/alerts/AlertCommand.h"
#include "monitor/alerts/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/types.h>

using namespace tarnwick;

namespace {

// An executable shell script for the alert command to run.
bool WriteScript(const QString &path, const QByteArray &text)
{
    // The checks run left to right and stop at the first failure. The file is closed as `f` goes
    // out of scope, so the script is complete on disk, and no longer open for writing, before
    // anything tries to execute it; Linux refuses to execute a file that is still open for
    // writing.
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size()
        && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// What one Notify call carried, without the replaced id and the actions, which no test looks at.
// Notify fills it as an aggregate, so the order of the members here must match the order of the
// values there.
struct Received {
    QString app, icon, summary, body;
    QVariantMap hints;
    int timeout = 0;
};

// The notification service of the test, on the freedesktop interface.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // In order of arrival; its size also supplies the id that Notify returns.
    QList<Received> Calls;
public slots:
    // Qt derives the D-Bus signature (susssasa{sv}i, returning u) from these parameter types. The
    // unnamed parameters have to stay, and none may change its type, or a call with the standard
    // signature no longer finds this slot.
    uint Notify(const QString &app, uint, const QString &icon, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &hints, int timeout)
    {
        Calls.append({app, icon, summary, body, hints, timeout});
        // Counted after the append, so the first notification gets id 1 and no call is answered
        // with 0.
        return uint(Calls.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// An alert with fixed figures, whatever its kind. The command test expects 61000000 and 480 back
// as text, and titles follow the kind's name: ThrottleTime gives "Title of throttle-time".
// Threshold and Device are left as they are by default; the device test sets them itself.
Alert Sample(AlertKind kind, bool critical, const QString &body)
{
    Alert a;
    a.Kind = kind;
    a.Title = QStringLiteral("Title of %1").arg(AlertKindName(kind));
    a.Body = body;
    a.Critical = critical;
    a.FapBytes = 61000000;
    a.FapMax = 96888422;
    a.ThrottleLimit = 64592281;
    a.Seconds = 480;
    return a;
}

// A process that has not ended (a zombie has: only its reaping is left).
bool Running(qint64 pid)
{
    // Linux only: the entry under /proc is gone once the process has been reaped, so a file that
    // cannot be opened means the process has ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for. The state letter follows after one space: in "1234 (sleep) S 1" the ')' is
    // at 11 and the 'S' at 13.
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

// The process ids a script wrote to `path`, one a line, once there are `count` of them.
QList<qint64> Pids(const QString &path, int count)
{
    // Empty lines and text that is no number convert to 0 and are passed over.
    QList<qint64> pids;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return pids;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.toLongLong() > 0) pids << line.toLongLong();
    // Too few ids give an empty list, not a partial one, so a caller can poll with isEmpty(): with
    // a count of 2, a file that holds just the shell's id still reads as not ready.
    return pids.size() >= count ? pids : QList<qint64>();
}

} // namespace

// All cases share one private bus, started before the first and ended after the last. The fallback
// case relies on the notification case having given up the service name. The command cases don't
// use the bus, but a skip in initTestCase skips them too.
class TestAlertSinks : public QObject {
    Q_OBJECT
    qint64 busPid_ = 0;
    QString busAddress_;

private slots:
    void initTestCase()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty()) QSKIP("dbus-daemon is not installed");
        QProcess p;
        // With --fork the started process exits once the daemon runs in the background, which is
        // what lets waitForFinished return. Both values are printed to descriptor 1, standard
        // output.
        p.start(daemon, {QStringLiteral("--session"), QStringLiteral("--fork"), QStringLiteral("--print-address=1"),
                         QStringLiteral("--print-pid=1")});
        QVERIFY(p.waitForFinished(10000));
        const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        busAddress_ = lines[0].trimmed();
        // The id has to come from the output: `p` was the parent that has already exited, not the
        // daemon that stays.
        busPid_ = lines[1].trimmed().toLongLong();
        QVERIFY(busPid_ > 0);
    }

    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("program"));
        // The id is still 0 when no bus was started, and kill with 0 would signal the test's own
        // process group.
        if (busPid_ > 0) ::kill(static_cast<pid_t>(busPid_), SIGTERM);
    }

    void notificationsArriveWithTitleBodyAndUrgency_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("critical");
        QTest::addColumn<QString>("body");
        QTest::newRow("throttle warning") << int(AlertKind::ThrottleTime) << false
                                          << QStringLiteral("Throttle in 8 min at the current download rate: 23 MB left");
        QTest::newRow("cut-off") << int(AlertKind::CutOff) << true << QStringLiteral("92 MB used of 92 MB");
        QTest::newRow("markup-like text kept as sent") << int(AlertKind::Level) << false
                                                     << QStringLiteral("<b>$(rm -rf ~)</b> & \"quotes\"");
    }

    void notificationsArriveWithTitleBodyAndUrgency()
    {
        QFETCH(int, kind);
        QFETCH(bool, critical);
        QFETCH(QString, body);
        // Two connections, so that the call crosses the bus as it would between two programs. A
        // name that is already connected gives back the same connection, so later rows reuse both.
        QDBusConnection service = QDBusConnection::connectToBus(busAddress_, QStringLiteral("service"));
        QDBusConnection program = QDBusConnection::connectToBus(busAddress_, QStringLiteral("program"));
        QVERIFY(service.isConnected() && program.isConnected());
        FakeNotifications fake;
        // The object goes up before the name is claimed: whoever sees the name on the bus can
        // already reach the object. The slots are not marked scriptable, hence ExportAllSlots.
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                       QDBusConnection::ExportAllSlots));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

        int balloons = 0;
        DesktopNotifier notifier([&](const Alert &) { ++balloons; }, program);
        // Created before Send, so a signal emitted within Send itself is recorded too.
        QSignalSpy delivered(&notifier, &DesktopNotifier::Delivered);
        const Alert alert = Sample(AlertKind(kind), critical, body);
        notifier.Send(alert);
        // Service and program live in this one thread. The event loop that runs while waiting is
        // what lets the fake's Notify run and its answer come back; a sender that blocked for the
        // answer would hold up the very thread that has to give it.
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, 10000);
        QCOMPARE(delivered.at(0).at(0).toBool(), true);
        QCOMPARE(balloons, 0);
        QCOMPARE(fake.Calls.size(), 1);
        const Received &got = fake.Calls.first();
        QCOMPARE(got.app, QStringLiteral("Tarnwick"));
        QVERIFY(!got.icon.isEmpty());
        QCOMPARE(got.summary, alert.Title);
        QCOMPARE(got.body, body);
        // An absent hint would read as 0, which matches neither the 2 of a critical alert nor the
        // 1 of a normal one.
        QCOMPARE(got.hints.value(QStringLiteral("urgency")).value<uchar>(), uchar(critical ? 2 : 1));

        // Gives the name up again, so the next row can claim it and the fallback case finds it
        // without an owner.
        service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }

    void withoutAServiceTheBalloonTakesTheAlert()
    {
        QDBusConnection program = QDBusConnection::connectToBus(busAddress_, QStringLiteral("program"));
        QVERIFY(program.isConnected());
        // Checks the precondition of this case: with an owner for the name, the alert would go
        // there and not to the balloon.
        QVERIFY(!program.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")));
        QList<Alert> balloons;
        DesktopNotifier notifier([&](const Alert &a) { balloons.append(a); }, program);
        QSignalSpy delivered(&notifier, &DesktopNotifier::Delivered);
        notifier.Send(Sample(AlertKind::CutOff, true, QStringLiteral("cut off")));
        QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 1, 10000);
        // Delivered still comes, with false: it tells that the attempt is over and that the
        // fallback took the alert.
        QCOMPARE(delivered.at(0).at(0).toBool(), false);
        QCOMPARE(balloons.size(), 1);
        QCOMPARE(balloons.first().Title, QStringLiteral("Title of cutoff"));

        // No bus at all: the balloon at once.
        DesktopNotifier noBus([&](const Alert &a) { balloons.append(a); },
                              QDBusConnection(QStringLiteral("no such connection")));
        // No event loop runs between this call and the check, so the fallback has to be called
        // within Send. The list is shared with the first notifier, hence 2.
        noBus.Send(Sample(AlertKind::Throttled, false, QStringLiteral("x")));
        QCOMPARE(balloons.size(), 2);
    }

    // The command sees the alert in its environment; text that a shell would expand arrives as
    // written, and the command line is split without a shell.
    void commandGetsTheAlertInItsEnvironment()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath("record.sh");
        // The space shows that quotes in the command line are honoured: the path must arrive as
        // one argument.
        const QString out = dir.filePath("out with space.txt");
        // printf repeats its format for each argument, which gives one line per value. The shell
        // does not expand the result of a variable again, so the script itself cannot create the
        // canary.
        QVERIFY(WriteScript(script, "#!/bin/sh\n"
                    "printf '%s\\n' \"$1\" \"$TARNWICK_ALERT_KIND\" \"$TARNWICK_ALERT_TITLE\" \"$TARNWICK_ALERT_BODY\" "
                    "\"$TARNWICK_ALERT_URGENCY\" \"$TARNWICK_ALERT_FAPBYTES\" \"$TARNWICK_ALERT_SECONDS\" > \"$1\"\n"));
        const QString canary = dir.filePath("canary");
        // arg() replaces every %1, so the canary's path stands in a command substitution, in
        // backticks, after a semicolon and behind a redirection. A shell that interpreted this
        // text would create the file.
        const QString hostile = QStringLiteral("23 MB left $(touch %1) `touch %1`; touch %1 | & > %1").arg(canary);
        QStringList failures;
        AlertCommandRunner runner(QStringLiteral("\"%1\" \"%2\"").arg(script, out), 10000,
                                  [&](const QString &line) { failures << line; });
        QSignalSpy finished(&runner, &AlertCommandRunner::Finished);
        runner.Run(Sample(AlertKind::ThrottleTime, false, hostile));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(finished.at(0).at(1).toBool(), true);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList got = QString::fromUtf8(f.readAll()).split(u'\n');
        // The first seven lines; the split leaves an empty string after the last newline.
        QCOMPARE(got.mid(0, 7), (QStringList{out, "throttle-time", "Title of throttle-time", hostile, "normal", "61000000", "480"}));
        QVERIFY(!QFile::exists(canary));
    }

    // A device's name comes from outside (a DHCP lease's host name): the command gets it as it
    // was given, beside the MAC (empty for a device known by its address) and its bytes.
    void commandGetsTheDeviceOfADeviceAlert_data()
    {
        QTest::addColumn<QString>("mac");
        QTest::newRow("by MAC") << QStringLiteral("02:11:22:33:44:01");
        QTest::newRow("by address") << QString();
    }

    void commandGetsTheDeviceOfADeviceAlert()
    {
        QFETCH(QString, mac);
        QTemporaryDir dir;
        const QString script = dir.filePath("record.sh");
        const QString out = dir.filePath("out");
        // The brackets make an empty MAC visible, as the line "[]".
        QVERIFY(WriteScript(script, "#!/bin/sh\n"
                    "printf '%s\\n' \"$TARNWICK_ALERT_KIND\" \"$TARNWICK_ALERT_DEVICE_NAME\" \"[$TARNWICK_ALERT_DEVICE_MAC]\" "
                    "\"$TARNWICK_ALERT_DEVICE_BYTES\" \"$TARNWICK_ALERT_THRESHOLD\" > \"$1\"\n"));
        const QString canary = dir.filePath("canary");
        const QString hostile = QStringLiteral("laptop$(touch %1);`touch %1`").arg(canary);
        Alert alert = Sample(AlertKind::DeviceDay, false, QStringLiteral("More than 5 GB in a day"));
        alert.Threshold = 5;
        // More than 32 bits can hold (4294967295), so a byte count narrowed on its way would not
        // come out as 5200000000.
        alert.Device = AlertDevice{mac, hostile, 5200000000};
        QStringList failures;
        AlertCommandRunner runner(QStringLiteral("%1 %2").arg(script, out), 10000, [&](const QString &l) { failures << l; });
        QSignalSpy finished(&runner, &AlertCommandRunner::Finished);
        runner.Run(alert);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u'\n')));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()).split(u'\n').mid(0, 5),
                 (QStringList{"device-day", hostile, "[" + mac + "]", "5200000000", "5"}));
        QVERIFY(!QFile::exists(canary));
    }

    // One command at a time: a hanging one is killed at its time-out and reported, the next
    // runs after it, and the caller never waits.
    void hangingCommandIsKilledAndTheNextRuns()
    {
        QTemporaryDir dir;
        const QString script = dir.filePath("hang.sh");
        const QString log = dir.filePath("log");
        // The script logs its kind first, then acts by it: throttled hangs, cutoff exits with 3,
        // anything else succeeds. With exec the sleep takes the shell's place, so the process to
        // be killed is the sleep itself.
        QVERIFY(WriteScript(script, "#!/bin/sh\necho \"$TARNWICK_ALERT_KIND\" >> \"$1\"\n"
                    "[ \"$TARNWICK_ALERT_KIND\" = throttled ] && exec sleep 600\n"
                    "[ \"$TARNWICK_ALERT_KIND\" = cutoff ] && exit 3\nexit 0\n"));
        QStringList failures;
        AlertCommandRunner runner(QStringLiteral("%1 %2").arg(script, log), 300, [&](const QString &l) { failures << l; });
        QSignalSpy finished(&runner, &AlertCommandRunner::Finished);
        runner.Run(Sample(AlertKind::Throttled, false, "a"));
        runner.Run(Sample(AlertKind::CutOff, true, "b"));
        runner.Run(Sample(AlertKind::Lifted, false, "c"));
        QVERIFY(!runner.Idle()); // queued, nothing waited for
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 20000);
        // The hanging command finishes first. Run side by side, cutoff would have exited long
        // before the 300 ms of throttled were over.
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("throttled"));
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(finished.at(1).at(1).toBool(), false);
        QCOMPARE(finished.at(2).at(1).toBool(), true);
        // One report for the time-out and one for the exit status, in the order of the commands;
        // the command that succeeds adds none.
        QCOMPARE(failures.size(), 2);
        QVERIFY2(failures[0].contains("timed out"), qPrintable(failures[0]));
        QVERIFY2(failures[1].contains("exit status 3"), qPrintable(failures[1]));
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("throttled\ncutoff\nlifted\n"));
    }

    void commandFailuresAreReportedNotFatal_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("report");
        QTest::newRow("missing program") << QStringLiteral("/nonexistent/tarnwick-alert") << QStringLiteral("cannot start");
        // The runner passes $$ on as written; the sh named in the command replaces it with its own
        // process id and so kills itself.
        QTest::newRow("killed by a signal") << QStringLiteral("sh -c \"kill -s KILL $$\"") << QStringLiteral("ended by a signal");
    }

    void commandFailuresAreReportedNotFatal()
    {
        QFETCH(QString, command);
        QFETCH(QString, report);
        QStringList failures;
        AlertCommandRunner runner(command, 5000, [&](const QString &l) { failures << l; });
        QSignalSpy finished(&runner, &AlertCommandRunner::Finished);
        runner.Run(Sample(AlertKind::Level, false, "x"));
        // Finished comes for a program that never started as well, so one wait serves both rows.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains(report), qPrintable(failures[0]));
    }

    // Stopping with the program ends a running command's whole group at once, however long its
    // time-out: SIGTERM, and SIGKILL for what ignores it; the queue behind it is dropped.
    void stopEndsTheRunningGroupAtOnce_data()
    {
        // Each script writes its shell's id and then that of its background sleep, so the test can
        // follow both members of the group. In the second script the loop around wait keeps the
        // shell alive even after its sleep is gone: it has to be killed itself.
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("sleeps") << QByteArray("#!/bin/sh\nsleep 600 &\necho $$ >> \"$1\"\necho $! >> \"$1\"\nwait\n");
        // The shell and the sleep it starts both ignore SIGTERM (the child inherits the choice).
        QTest::newRow("ignores SIGTERM")
            << QByteArray("#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $$ >> \"$1\"\necho $! >> \"$1\"\n"
                          "while :; do wait; done\n");
    }

    void stopEndsTheRunningGroupAtOnce()
    {
        QFETCH(QByteArray, script);
        QTemporaryDir dir;
        const QString path = dir.filePath("hang.sh");
        const QString pidFile = dir.filePath("pids");
        QVERIFY(WriteScript(path, script));
        QStringList failures;
        // An hour, far beyond the test's own waits, so the time-out cannot be what ends the
        // command.
        AlertCommandRunner runner(QStringLiteral("%1 %2").arg(path, pidFile), 3600 * 1000, [&](const QString &l) { failures << l; });
        QSignalSpy finished(&runner, &AlertCommandRunner::Finished);
        runner.Run(Sample(AlertKind::Throttled, false, "a"));
        runner.Run(Sample(AlertKind::CutOff, true, "b"));
        QList<qint64> pids;
        // The second script sets its trap before it writes any id, so once both ids are there
        // SIGTERM is already ignored. Stopping earlier could end the shell before that and test
        // nothing of SIGKILL.
        QTRY_VERIFY_WITH_TIMEOUT(!(pids = Pids(pidFile, 2)).isEmpty(), 20000);

        runner.Stop();
        QVERIFY(runner.Idle());
        // The signals were sent before Stop returned; a killed process still takes a moment to go.
        for (qint64 pid : pids) QTRY_VERIFY2_WITH_TIMEOUT(!Running(pid), qPrintable(QString::number(pid)), 10000);
        // Only the command that was started finishes; the alert dropped from the queue gets
        // neither a Finished nor a report.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toString(), QStringLiteral("throttled"));
        QCOMPARE(finished.at(0).at(1).toBool(), false);
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains("stopped as the program ends"), qPrintable(failures[0]));
        // The dropped alert never runs.
        QTest::qWait(200);
        // A run for the second alert would have added two more ids to the file. With just the
        // first two there, asking for three gives the empty list.
        QCOMPARE(Pids(pidFile, 3), QList<qint64>());
    }

    void fullQueueDropsAndReports()
    {
        QStringList failures;
        AlertCommandRunner runner(QStringLiteral("sleep 600"), 60000, [&](const QString &l) { failures << l; });
        // One alert runs, kQueueLimit of them wait, and the one beyond that is dropped, which
        // makes exactly one report. The loop never returns to the event loop, so no command can
        // finish meanwhile and free a place.
        for (std::size_t i = 0; i < AlertCommandRunner::kQueueLimit + 2; ++i) runner.Run(Sample(AlertKind::Level, false, "x"));
        QCOMPARE(failures.size(), 1);
        QVERIFY(failures[0].contains("queue full"));
    } // the runner's end kills what still runs
};

// A core application without a display is enough here, but the tests need its event loop for D-Bus
// answers, process ends and time-outs.
QTEST_GUILESS_MAIN(TestAlertSinks)
#include "tst_alertsinks.moc"
