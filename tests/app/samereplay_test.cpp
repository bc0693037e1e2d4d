// The desktop and the terminal, fed the same fast replay, publish the same ticks: both real
// programs run on one capture (downloads and uploads, a burst that throttles, a frame larger than
// a 32-bit second holds, quiet spans a fast replay passes over) with the same settings in folders
// of their own, each writing every tick it publishes as a /status line to TARNWICK_TICK_LOG, and
// the two logs must agree line for line.
#include <gtest/gtest.h>

#include "support/ReplayCapture.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

constexpr long kT0 = 1765756800; // 2025-12-15 00:00:00 UTC; the programs run with TZ=UTC

std::vector<test::Frame> Frames()
{
    std::vector<test::Frame> frames;
    for (int s = 0; s < 40; ++s) {
        frames.push_back({s + 0.25, 1400u + 37u * s, true});
        if (s % 3 == 0) frames.push_back({s + 0.5, 80u + s, false});
    }
    frames.push_back({45.1, 3000000000u, true}); // more than 2 GiB in one second
    frames.push_back({46.2, 5000000u, true});    // into the throttle
    for (int s = 0; s < 5; ++s) frames.push_back({600.0 + s, 2000u, true}); // after a quiet span
    frames.push_back({3700.5, 900u, false});                                   // another hour
    return frames;
}

// A bucket of 20 MB throttled above 4 MB, recharging 50,000 B/s; the options dialog is not shown,
// and the programs' own lookups go to a closed loopback port.
const QByteArray kSettings = "[System]\nShowOptions=0\nadapter=0\nuse192=1\nlastshut=46005.99\nfapbytes=1000000\nfaprecharge=50000\n"
                             "tsht=4000000\nfapmaxonp=20000000\nfapmaxoffp=20000000\n[Ping]\nurl=127.0.0.1\n";

class ProgramRun {
public:
    ProgramRun(const QString &capture, const QString &name)
    {
        QFile ini(dir_.filePath(QStringLiteral("tarnwick.ini")));
        if (ini.open(QIODevice::WriteOnly)) ini.write(kSettings);
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
        env_.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
        env_.insert(QStringLiteral("TARNWICK_UPDATE_HOST"), QStringLiteral("127.0.0.1:9"));
        env_.insert(QStringLiteral("TARNWICK_PUBLIC_IP_HOST"), QStringLiteral("127.0.0.1:9"));
        env_.insert(QStringLiteral("TARNWICK_TICK_LOG"), Log());
        process_.setProcessEnvironment(env_);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        QStringList args{QStringLiteral("--replay"), capture, QStringLiteral("--fast"), QStringLiteral("--settings"), dir_.path()};
        if (name == QLatin1String("tarnwick")) args.prepend(QStringLiteral("--headless"));
        process_.start(QStringLiteral(TARNWICK_BIN_DIR "/") + name, args);
    }
    ~ProgramRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QString Log() const { return dir_.filePath(QStringLiteral("ticks.jsonl")); }
    QByteArrayList Lines() const
    {
        QFile f(Log());
        if (!f.open(QIODevice::ReadOnly)) return {};
        QByteArrayList lines = f.readAll().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }
    QProcess &Process() { return process_; }

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_;
    QProcess process_;
};

TEST(SameReplay, DesktopAndTerminalPublishTheSameTicks)
{
    static int argc = 1;
    static char name[] = "samereplay_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    QTemporaryDir folder;
    const QString capture = folder.filePath(QStringLiteral("same.pcap"));
    test::WriteCapture(capture, Frames(), kT0);

    // The terminal ends at the end of the file.
    ProgramRun terminal(capture, QStringLiteral("tarnwick"));
    ASSERT_TRUE(terminal.Process().waitForFinished(60000));
    ASSERT_EQ(terminal.Process().exitCode(), 0);
    const QByteArrayList expected = terminal.Lines();
    ASSERT_GE(expected.size(), 48); // the busy seconds at least

    // The desktop stays open after it: it is ended once its log has as many ticks and grows no more.
    ProgramRun desktop(capture, QStringLiteral("tarnwick-desktop"));
    ASSERT_TRUE(desktop.Process().waitForStarted(20000));
    QElapsedTimer waited;
    waited.start();
    qsizetype seen = -1;
    QElapsedTimer still;
    still.start();
    while (waited.elapsed() < 60000 && desktop.Process().state() != QProcess::NotRunning) {
        const qsizetype n = desktop.Lines().size();
        if (n != seen) {
            seen = n;
            still.restart();
        } else if (n >= expected.size() && still.elapsed() > 1500) {
            break;
        }
        desktop.Process().waitForFinished(100);
    }
    ASSERT_EQ(desktop.Process().state(), QProcess::Running) << "the desktop ended on its own";
    desktop.Process().terminate();
    ASSERT_TRUE(desktop.Process().waitForFinished(20000));

    const QByteArrayList got = desktop.Lines();
    for (qsizetype i = 0; i < std::min(expected.size(), got.size()); ++i) {
        const QJsonObject a = QJsonDocument::fromJson(expected[i]).object(), b = QJsonDocument::fromJson(got[i]).object();
        ASSERT_FALSE(a.isEmpty());
        ASSERT_EQ(a, b) << "tick " << i << "\nterminal: " << expected[i].toStdString() << "\ndesktop:  " << got[i].toStdString();
    }
    EXPECT_EQ(got.size(), expected.size());
}

} // namespace
