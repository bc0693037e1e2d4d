// The headless program end to end: a capture written here is replayed on its own clock, and the
// figures, the saved level and the exit codes are what a user of the terminal mode relies on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <pcap/pcap.h>

#include <vector>

namespace {

struct Frame {
    double at; // seconds after the first frame
    unsigned len;
    bool download;
};

// Ethernet II + the IPv4 address fields; only the first 34 bytes are captured.
void WriteCapture(const QString &path, const std::vector<Frame> &frames)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t *out = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(out, nullptr);
    const long t0 = 1765800000;
    for (const Frame &f : frames) {
        unsigned char bytes[34] = {};
        bytes[12] = 0x08;
        const unsigned char remote[4] = {203, 0, 113, 7}, local[4] = {192, 168, 0, 5};
        std::copy_n(f.download ? remote : local, 4, bytes + 26);
        std::copy_n(f.download ? local : remote, 4, bytes + 30);
        pcap_pkthdr h{};
        h.ts.tv_sec = t0 + static_cast<long>(f.at);
        h.ts.tv_usec = static_cast<long>((f.at - static_cast<long>(f.at)) * 1e6 + 0.5);
        h.caplen = sizeof bytes;
        h.len = f.len;
        pcap_dump(reinterpret_cast<u_char *>(out), &h, bytes);
    }
    pcap_dump_close(out);
    pcap_close(dead);
}

struct RunResult {
    int exitCode;
    QString out, err;
};

RunResult Tarnwick(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), QStringList{"--headless"} + args);
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
}

class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "headless_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QString File(const QString &name) const { return dir.filePath(name); }
    void WriteSettings(const QByteArray &text)
    {
        QFile f(File("tarnwick.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
};

TEST_F(Headless, FastReplayTicksOnTheCaptureClockAndSavesTheLevel)
{
    // Tick k sees the frames stamped before t0 + k; a frame stamped exactly at t0 + 1 is tick 2's.
    WriteCapture(File("c.pcap"), {{0.0, 1000, true}, {0.5, 1000, true}, {0.7, 60, false}, {1.0, 500, true}, {2.5, 100, true}});
    WriteSettings("[System]\nfaprecharge=100\nuse192=1\nlastshut=-1\n");
    const RunResult r = Tarnwick({"--settings", dir.path(), "--replay", File("c.pcap"), "--fast"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.trimmed().split('\n');
    EXPECT_EQ(lines.filter(QRegularExpression("^tick \\d+ ")).size(), 4);
    EXPECT_TRUE(r.out.contains("Tarnwick can not determine the time it was last used")); // no lastshut

    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    // tick 1: 2000 in, 100 recharged; tick 2: +500 -100; tick 3: +100, -100.
    EXPECT_EQ(summary["FapBytes"].toInt(), 2300);
    EXPECT_EQ(summary["TotalDown"].toDouble(), 2600);
    EXPECT_EQ(summary["TotalUp"].toDouble(), 60);
    EXPECT_EQ(summary["PacketsReceived"].toDouble(), 4);
    EXPECT_EQ(summary["PacketsSent"].toDouble(), 1);
    EXPECT_EQ(summary["ticks"].toDouble(), 4);
    EXPECT_FALSE(summary["CutOff"].toBool());

    QFile ini(File("tarnwick.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(text.contains("fapbytes=2300")) << text.toStdString();
    EXPECT_FALSE(text.contains("lastshut=-1")) << text.toStdString();

    // The same replay again starts from the saved level, credited for the moments in between.
    const RunResult again = Tarnwick({"--settings", dir.path(), "--replay", File("c.pcap"), "--fast", "--ticks", "1"});
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_FALSE(again.out.contains("can not determine"));
    const QJsonObject first = QJsonDocument::fromJson(again.out.trimmed().split('\n').last().toUtf8()).object();
    EXPECT_EQ(first["ticks"].toDouble(), 1);
    EXPECT_LE(first["FapBytes"].toInt(), 2300);
}

TEST_F(Headless, RefusesWhatItCannotRunWithOneClearMessage)
{
    struct Case {
        QStringList args;
        const char *message;
    };
    QFile junk(File("junk.pcap"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a capture");
    junk.close();
    const Case cases[] = {
        {{"--bogus"}, "unknown argument"},
        {{"--ticks", "0"}, "--ticks"},
        {{"--replay"}, "needs a value"},
        {{"--fast"}, "--fast"},
        {{"--replay", File("missing.pcap"), "--fast"}, "missing.pcap"},
        {{"--settings", File("no-such-dir"), "--ticks", "1"}, "no-such-dir"},
        {{"--settings", dir.path(), "--replay", File("junk.pcap"), "--fast"}, "junk.pcap"},
    };
    for (const Case &c : cases) {
        const RunResult r = Tarnwick(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
    }
}

} // namespace
