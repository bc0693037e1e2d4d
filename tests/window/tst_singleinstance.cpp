// One running copy per user, checked with real processes: this test program starts itself again
// as the other copy (see main below).
#include "monitor/window/SingleInstance.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace tarnwick;

namespace {

constexpr int kExitPrimary = 0;
constexpr int kExitAnotherRuns = 3;

// The other copy: "--second NAME" tries once and reports by exit code; "--hold NAME" becomes the
// primary, says "ready" and stays until it is killed.
int RunAsOtherCopy(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool hold = std::strcmp(argv[1], "--hold") == 0;
    SingleInstance instance(QString::fromLocal8Bit(argv[2]));
    if (!instance.TryBecomePrimary()) return kExitAnotherRuns;
    if (!hold) return kExitPrimary;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

int StartOther(const QString &mode, const QString &name, QProcess &process)
{
    process.start(QCoreApplication::applicationFilePath(), {mode, name});
    if (!process.waitForStarted(10000)) return -1;
    if (mode == QLatin1String("--hold")) return 0;
    if (!process.waitForFinished(30000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void secondStartActivatesTheFirstAndEnds();
    void startAfterTheFirstEndedIsPrimary();
    void crashedCopyDoesNotBlock();
    void staleSocketFileDoesNotBlock();
    void defaultNameIsPerUser();

private:
    // A name of its own for every test, so that no test meets what another left.
    QString Name() { return dir.path() + QLatin1Char('/') + QLatin1String(QTest::currentTestFunction()); }
    QTemporaryDir dir;
};

void TestSingleInstance::secondStartActivatesTheFirstAndEnds()
{
    SingleInstance first(Name());
    QVERIFY(first.TryBecomePrimary());
    QSignalSpy activation(&first, &SingleInstance::ActivationRequested);
    QProcess second;
    QCOMPARE(StartOther(QStringLiteral("--second"), Name(), second), kExitAnotherRuns);
    QVERIFY(activation.wait(10000));
    QCOMPARE(activation.size(), 1);
}

void TestSingleInstance::startAfterTheFirstEndedIsPrimary()
{
    {
        SingleInstance first(Name());
        QVERIFY(first.TryBecomePrimary());
    }
    QProcess next;
    QCOMPARE(StartOther(QStringLiteral("--second"), Name(), next), kExitPrimary);
}

void TestSingleInstance::crashedCopyDoesNotBlock()
{
    QProcess holder;
    QCOMPARE(StartOther(QStringLiteral("--hold"), Name(), holder), 0);
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("ready"));

    SingleInstance blocked(Name());
    QVERIFY(!blocked.TryBecomePrimary());

    holder.kill(); // SIGKILL: the socket file stays behind
    QVERIFY(holder.waitForFinished(10000));
    SingleInstance next(Name());
    QVERIFY(next.TryBecomePrimary());
}

void TestSingleInstance::staleSocketFileDoesNotBlock()
{
    // A socket file that nobody listens on any more.
    const QByteArray path = QFile::encodeName(Name());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ::close(fd);
    QVERIFY(QFile::exists(Name()));

    SingleInstance first(Name());
    QVERIFY(first.TryBecomePrimary());
    QProcess second;
    QCOMPARE(StartOther(QStringLiteral("--second"), Name(), second), kExitAnotherRuns);
}

void TestSingleInstance::defaultNameIsPerUser()
{
    QVERIFY(SingleInstance::DefaultServerName().endsWith(QStringLiteral("/tarnwick-") + QString::number(::getuid())));
    QCOMPARE(SingleInstance().ServerName(), SingleInstance::DefaultServerName());
}

int main(int argc, char **argv)
{
    if (argc == 3 && (std::strcmp(argv[1], "--second") == 0 || std::strcmp(argv[1], "--hold") == 0))
        return RunAsOtherCopy(argc, argv);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
