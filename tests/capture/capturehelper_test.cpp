// The capture helper as a program: what it refuses, the stream and statistics it writes, the
// privileges it gives up once the device is open, and frames lost past a tiny capture buffer.
#include "monitor/capture/CaptureHelper.h"
#include "monitor/capture/SniffThread.h"
#include "support/CaptureFixtures.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const QString kHelper = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick-capture");

struct HelperRun {
    int Status = -1;
    QString Err;
};

HelperRun RunHelper(const QStringList &args)
{
    QProcess p;
    p.start(kHelper, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAllStandardError())};
}

TEST(CaptureHelper, RefusesWhatItDoesNotKnowWithItsOwnStatus)
{
    struct Case {
        QStringList Args;
        int Status;
        const char *Says;
    };
    const Case cases[] = {
        {{}, 2, "no device named"},
        {{"--bogus", "lo"}, 2, "unknown option --bogus"},
        {{"lo", "eth9"}, 2, "one device name only"},
        {{"--snaplen", "8", "lo"}, 2, "--snaplen"},
        {{"--buffer-size", "lots", "lo"}, 2, "--buffer-size"},
        {{"--ttl", "9", "lo"}, 2, "--ping only"},
        {{"--ping", "127.000.0.1"}, 2, "dotted-decimal"},
        {{"--ping", "localhost"}, 2, "dotted-decimal"},
        {{"--ping", "127.0.0.1", "lo"}, 2, "no device"},
        {{"tw-no-such-device"}, 3, "not a capture device: tw-no-such-device"},
        {{"/etc/passwd"}, 3, "not a capture device"},
        {{QString(300, QLatin1Char('x'))}, 3, "not a capture device"},
    };
    for (const Case &c : cases) {
        const HelperRun r = RunHelper(c.Args);
        EXPECT_EQ(r.Status, c.Status) << c.Args.join(' ').toStdString() << ": " << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QLatin1String(c.Says))) << r.Err.toStdString();
    }
}

// A want of rights is told by how the helper failed, not by its words: a helper this user may not
// run (outside its group), or its own no-permission status; any other end is no rights problem.
TEST(CaptureHelper, TellsAWantOfRightsFromOtherFailures)
{
    struct Case {
        const char *Script; // null: a file this user may not run
        CaptureDenial Denial;
    };
    const Case cases[] = {
        {nullptr, CaptureDenial::NotAllowedToRun},
        {"echo 'tarnwick-capture: no permission to capture on lo' >&2; exit 4", CaptureDenial::HelperWithoutRights},
        {"echo 'tarnwick-capture: you may not capture, it says' >&2; exit 5", CaptureDenial::None},
        {"exit 6", CaptureDenial::None},
        {"exit 3", CaptureDenial::None},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("tarnwick-capture"));
    for (const Case &c : cases) {
        QFile::remove(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("#!/bin/sh\n") + (c.Script ? c.Script : "") + "\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(c.Script ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 : QFile::ReadOwner | QFile::WriteOwner));
        SetCaptureHelperPath(path);
        CaptureHelperProcess helper;
        QString error;
        if (helper.Start(QStringLiteral("lo"), {}, error)) {
            char errbuf[PCAP_ERRBUF_SIZE] = {};
            std::FILE *stream = helper.Stream();
            pcap_t *handle = pcap_fopen_offline(stream, errbuf);
            EXPECT_EQ(handle, nullptr) << (c.Script ? c.Script : "");
            if (handle) pcap_close(handle); else std::fclose(stream);
            helper.Finish();
        } else {
            EXPECT_TRUE(error.contains(QLatin1String("you may not capture"))) << error.toStdString();
        }
        EXPECT_EQ(helper.Denial(), c.Denial) << (c.Script ? c.Script : "(may not run)");
    }
    SetCaptureHelperPath(QString());
}

// Opening "lo" needs capture rights (the helper's own, or root's); without them the tests say
// so and are skipped.
bool HelperMayCapture(std::string &why)
{
    CaptureHelperProcess helper;
    QString error;
    if (!helper.Start(QStringLiteral("lo"), {}, error)) {
        why = error.toStdString();
        return false;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    std::FILE *stream = helper.Stream();
    pcap_t *handle = pcap_fopen_offline(stream, errbuf);
    if (!handle) {
        std::fclose(stream);
        helper.Finish();
        why = helper.Message().toStdString();
        return false;
    }
    pcap_close(handle);
    return true;
}

int BoundUdp(const char *address, sockaddr_in &name)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    name = {};
    name.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &name.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&name), sizeof name) != 0) return -1;
    socklen_t len = sizeof name;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &len);
    return fd;
}

QString StatusField(pid_t pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(field) + ':')) return QString::fromLatin1(line.mid(int(qstrlen(field)) + 1)).trimmed();
    return {};
}

// The stream is a pcap stream of the device's link type, cut at 128 bytes with the wire length
// kept; the statistics arrive on their own channel; and the running helper holds no capability.
TEST(CaptureHelper, StreamsCutFramesWithTheirWireLengthAndHoldsNoPrivilege)
{
    std::string why;
    if (!HelperMayCapture(why)) GTEST_SKIP() << "no capture rights on lo (" << why << ")";

    CaptureHelperProcess helper;
    std::atomic<int> statsLines{0};
    helper.OnStats = [&](const HelperStats &) { ++statsLines; };
    QString error;
    ASSERT_TRUE(helper.Start(QStringLiteral("lo"), {}, error)) << error.toStdString();
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_fopen_offline(helper.Stream(), errbuf);
    ASSERT_NE(handle, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(handle), DLT_EN10MB);
    EXPECT_EQ(pcap_snapshot(handle), 128);

    // Once the stream has begun, the device is open and the privileges are gone.
    const pid_t pid = helper.Pid();
    EXPECT_EQ(StatusField(pid, "CapEff"), QStringLiteral("0000000000000000"));
    EXPECT_EQ(StatusField(pid, "CapPrm"), QStringLiteral("0000000000000000"));
    EXPECT_EQ(StatusField(pid, "CapAmb"), QStringLiteral("0000000000000000"));
    EXPECT_EQ(StatusField(pid, "NoNewPrivs"), QStringLiteral("1"));
    if (::geteuid() == 0) {
        EXPECT_FALSE(StatusField(pid, "Uid").startsWith(QLatin1String("0\t")));
    }

    sockaddr_in from{}, to{};
    const int sender = BoundUdp("127.0.0.61", from);
    const int receiver = BoundUdp("127.0.0.62", to);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    const std::string payload(1000, 'x');
    ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1000);

    // Frames of other programs on lo may come first; ours is the one between the two addresses.
    bool found = false;
    pcap_pkthdr *header = nullptr;
    const unsigned char *bytes = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!found && std::chrono::steady_clock::now() < deadline && pcap_next_ex(handle, &header, &bytes) == 1) {
        if (header->caplen < 34) continue;
        in_addr source{}, destination{};
        std::memcpy(&source, bytes + 26, 4);
        std::memcpy(&destination, bytes + 30, 4);
        if (source.s_addr != from.sin_addr.s_addr || destination.s_addr != to.sin_addr.s_addr) continue;
        found = true;
        EXPECT_EQ(header->caplen, 128u);
        EXPECT_EQ(header->len, 14u + 20u + 8u + 1000u);
    }
    EXPECT_TRUE(found);
    // At least one statistics line within a few seconds (one a second).
    const auto statsDeadline = std::chrono::steady_clock::now() + 20s;
    while (statsLines == 0 && std::chrono::steady_clock::now() < statsDeadline) std::this_thread::sleep_for(10ms);
    EXPECT_GT(statsLines.load(), 0);

    helper.Terminate();
    pcap_close(handle);
    EXPECT_EQ(helper.Finish(), 0) << helper.Message().toStdString();
    ::close(sender);
    ::close(receiver);
}

// A live capture on lo flooded past a deliberately tiny capture buffer loses frames, and the
// count reaches the state the tick reads.
TEST(CaptureHelper, AFloodPastATinyBufferShowsFramesLost)
{
    std::string why;
    if (!HelperMayCapture(why)) GTEST_SKIP() << "no capture rights on lo (" << why << ")";

    MonitorState state;
    state.UseAll192 = false;
    state.FapMax = INT32_MAX;
    state.SetLanIps({"127.0.0.64"});
    TSniffThread thread(state);
    thread.DeviceName = QStringLiteral("lo");
    thread.Helper.BufferKiB = 1; // the smallest the kernel's ring can be
    thread.Resume();
    ASSERT_TRUE(thread.WaitUntilOpened(30s));
    ASSERT_EQ(thread.Status(), CaptureStatus::Capturing) << thread.Problem().toStdString();

    sockaddr_in from{}, to{};
    const int sender = BoundUdp("127.0.0.63", from);
    const int receiver = BoundUdp("127.0.0.64", to);
    ASSERT_GE(sender, 0);
    ASSERT_GE(receiver, 0);
    const std::string payload(1200, 'x');
    auto lost = [&] {
        std::lock_guard lock(state.CounterLock);
        return state.CaptureDroppedFrames;
    };
    // Bursts as fast as one sender can go, until the helper's statistics say frames were lost.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lost() == 0 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 20000; ++i)
            ::sendto(sender, payload.data(), payload.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(lost(), 0);
    thread.Stop();
    EXPECT_EQ(thread.Status(), CaptureStatus::Ended);
    EXPECT_TRUE(thread.Problem().isEmpty()) << thread.Problem().toStdString();
    ::close(sender);
    ::close(receiver);
}

TEST(CaptureHelper, StatisticsLinesAreReadExactly)
{
    HelperStats s;
    EXPECT_TRUE(ParseHelperStats("received 10 dropped 2 ifdropped 1", 33, s));
    EXPECT_EQ(s.Received, 10u);
    EXPECT_EQ(s.Dropped, 2u);
    EXPECT_EQ(s.IfDropped, 1u);
    for (const char *bad : {"received 10 dropped 2", "received x dropped 2 ifdropped 1", "received 1 dropped 2 ifdropped 3 more",
                            "dropped 2 received 10 ifdropped 1", ""}) {
        HelperStats t;
        EXPECT_FALSE(ParseHelperStats(bad, std::strlen(bad), t)) << bad;
    }
}

} // namespace
} // namespace tarnwick::test
