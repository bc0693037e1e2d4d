// The monitor without windows raises its alerts on standard error and runs --alert-command;
// a command that hangs is killed at its time-out, with what it started, while the ticks go on.
#include "support/CaptureFixtures.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

using namespace tarnwick::test;

namespace {

void WriteFile(const QString &path, const QByteArray &text, bool executable = false)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    f.close();
    if (executable) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

bool Running(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

TEST(HeadlessAlerts, HangingCommandIsKilledWhileTheTicksGoOn)
{
    const QString program = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the tarnwick program is not built";
    QTemporaryDir dir;
    const QString d = dir.path() + '/';
    // Below the throttle limit by a few seconds of download (the first frames may already be
    // counted by the first tick).
    WriteFile(d + "tarnwick.ini", "[System]\nfapbytes=5900000\ntsht=6000000\nfaprecharge=1000\nfapmaxonp=30000000\n"
                                  "use192=1\n[Alerts]\nCommandTimeout=2\n");
    std::vector<TestFrame> frames;
    const std::int64_t t0 = QDateTime::currentMSecsSinceEpoch() * 1000;
    for (int s = 0; s < 10; ++s)
        frames.push_back({Ip("203.0.113.5"), Ip("192.168.1.10"), 40000, -1, t0 + s * 1000000 + 1000});
    WritePcap(d + "download.pcap", frames);
    WriteFile(d + "hang.sh",
              "#!/bin/sh\n"
              "echo \"$TARNWICK_ALERT_KIND\" >> \"$1/kinds\"\n"
              "[ \"$TARNWICK_ALERT_KIND\" = throttled ] || exit 0\n"
              "sleep 600 &\necho $! > \"$1/child\"\nwait\n",
              true);

    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, {"--headless", "--settings", d, "--replay", d + "download.pcap", "--ticks", "9", "--alert-command",
                      QStringLiteral("\"%1hang.sh\" \"%2\"").arg(d, dir.path())});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString out = QString::fromLocal8Bit(p.readAll());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString();

    const qsizetype alert = out.indexOf("tarnwick: alert throttled: Throttled");
    const qsizetype killed = out.indexOf("tarnwick: alert command for \"throttled\" failed: timed out after 2000 ms, killed");
    ASSERT_GE(alert, 0) << out.toStdString();
    ASSERT_GT(killed, alert) << out.toStdString();
    // Ticks were shown between the alert and the kill: the tick never waited for the command.
    const QString between = out.mid(alert, killed - alert);
    EXPECT_GE(between.count(QStringLiteral("\ntick ")), 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("\ntick 8 "))) << out.toStdString();

    QFile kinds(d + "kinds");
    ASSERT_TRUE(kinds.open(QIODevice::ReadOnly));
    EXPECT_EQ(kinds.readAll(), QByteArray("throttle-time\nthrottled\n"));
    QFile child(d + "child");
    ASSERT_TRUE(child.open(QIODevice::ReadOnly));
    const qint64 childPid = child.readAll().trimmed().toLongLong();
    ASSERT_GT(childPid, 0);
    EXPECT_FALSE(Running(childPid)) << "what the command started lives on";
}

// A stop (SIGTERM) while an alert command hangs ends the program at once, with the command's whole
// group, however long the command's time-out; one that ignores SIGTERM is killed after a short
// grace. The wait below only stops a hung test: the old stop waited up to four time-outs (here
// four minutes).
TEST(HeadlessAlerts, StopEndsAHangingCommandAtOnce)
{
    const QString program = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick");
    if (!QFileInfo(program).isExecutable()) GTEST_SKIP() << "the tarnwick program is not built";
    const struct {
        const char *name;
        QByteArray script;
    } cases[] = {
        {"sleeps", "#!/bin/sh\n[ \"$TARNWICK_ALERT_KIND\" = throttled ] || exit 0\n"
                   "sleep 600 &\necho $$ >> \"$1/pids\"\necho $! >> \"$1/pids\"\nwait\n"},
        {"ignores SIGTERM", "#!/bin/sh\n[ \"$TARNWICK_ALERT_KIND\" = throttled ] || exit 0\ntrap '' TERM\n"
                            "sleep 600 &\necho $$ >> \"$1/pids\"\necho $! >> \"$1/pids\"\nwhile :; do wait; done\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString d = dir.path() + '/';
        WriteFile(d + "tarnwick.ini", "[System]\nfapbytes=5900000\ntsht=6000000\nfaprecharge=1000\nfapmaxonp=30000000\n"
                                      "use192=1\n[Alerts]\nCommandTimeout=60\n");
        std::vector<TestFrame> frames;
        const std::int64_t t0 = QDateTime::currentMSecsSinceEpoch() * 1000;
        for (int s = 0; s < 120; ++s)
            frames.push_back({Ip("203.0.113.5"), Ip("192.168.1.10"), 40000, -1, t0 + s * 1000000 + 1000});
        WritePcap(d + "download.pcap", frames);
        WriteFile(d + "hang.sh", c.script, true);

        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, {"--headless", "--settings", d, "--replay", d + "download.pcap", "--alert-command",
                          QStringLiteral("\"%1hang.sh\" \"%2\"").arg(d, dir.path())});
        ASSERT_TRUE(p.waitForStarted(10000));
        QList<qint64> pids;
        for (int i = 0; i < 600 && pids.size() < 2; ++i) {
            QThread::msleep(50);
            pids.clear();
            QFile f(d + "pids");
            if (f.open(QIODevice::ReadOnly))
                for (const QByteArray &line : f.readAll().split('\n'))
                    if (line.toLongLong() > 0) pids << line.toLongLong();
        }
        ASSERT_EQ(pids.size(), 2) << QString::fromLocal8Bit(p.readAll()).toStdString();

        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        ASSERT_TRUE(p.waitForFinished(60000)) << "the stop waited for the alert command";
        const QString out = QString::fromLocal8Bit(p.readAll());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << out.toStdString();
        EXPECT_EQ(p.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains("alert command for \"throttled\" failed: stopped as the program ends")) << out.toStdString();
        for (qint64 pid : pids) {
            for (int i = 0; i < 200 && Running(pid); ++i) QThread::msleep(50); // a killed process takes a moment to go
            EXPECT_FALSE(Running(pid)) << pid << " of the command's group lives on";
        }
    }
}

} // namespace
