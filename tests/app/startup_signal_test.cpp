// The windowed program while its start-up message (no time of last use recorded) waits for the
// user: the level is saved on the save timer all the same, and a termination request ends the
// program through its ordered shutdown, which saves the level once more.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace {

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(DesktopStartup, TerminationWhileTheStartMessageIsOpenShutsDownInOrder)
{
    static int argc = 1;
    static char name[] = "startup_signal_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString settings = dir.filePath(QStringLiteral("settings"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    ASSERT_TRUE(QDir().mkpath(settings));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString ini = settings + QStringLiteral("/tarnwick.ini");
    {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[System]\nfapbytes=1234567\n"); // no "lastshut": the message is shown
    }

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // An instance name and a value store of this test's own.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    // The save comes every second here instead of every ten: the test need not wait for it.
    env.insert(QStringLiteral("TARNWICK_SAVE_INTERVAL_MS"), QStringLiteral("1000"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {QStringLiteral("--settings"), settings});
    ASSERT_TRUE(p.waitForStarted());

    // The first save of the save timer, made while the message is open.
    QDeadlineTimer deadline(60000);
    while (!ReadAll(ini).contains("lastshut=") && !deadline.hasExpired() && p.state() == QProcess::Running)
        QThread::msleep(50);
    ASSERT_TRUE(ReadAll(ini).contains("lastshut=")) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(ReadAll(ini).contains("\nfapbytes=1234567\n"));

    // Whatever is saved from here on comes from the program's own level.
    {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[System]\nfapbytes=0\n");
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    ASSERT_TRUE(p.waitForFinished(30000)) << "the termination was not acted on";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QByteArray saved = ReadAll(ini);
    EXPECT_TRUE(saved.contains("\nfapbytes=1234567\n")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("lastshut=")) << saved.toStdString();
}

} // namespace
