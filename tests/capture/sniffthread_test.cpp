// The capture thread: replay of a written capture file (fast and paced), open failures and their
// one report, stopping in every state, and a live capture of real loopback traffic.
#include "monitor/capture/DeviceList.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "support/CaptureFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// Waits for a condition that another thread brings about; fails after a generous deadline.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds deadline = 15s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class SniffThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        SetProgramDirectory(dir_.path());
        SetErrorReporter([this](const QString &text) {
            std::lock_guard lock(reportsLock_);
            reports_ << text;
        });
        state_.UseAll192 = false;
        state_.FapMax = INT32_MAX;
    }
    void TearDown() override
    {
        SetErrorReporter(nullptr);
        SetProgramDirectory(QString());
    }
    // Replays the file as fast as it can and waits for the end.
    void ReplayFast(TSniffThread &thread, const QString &path)
    {
        thread.ReplayFile = path;
        thread.ReplayFast = true;
        thread.Resume();
        ASSERT_TRUE(thread.WaitUntilFinished(30s));
        EXPECT_EQ(thread.Status(), CaptureStatus::Ended);
    }
    QStringList Reports()
    {
        std::lock_guard lock(reportsLock_);
        return reports_;
    }
    QString Path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }

    MonitorState state_;
    QTemporaryDir dir_;
    std::mutex reportsLock_;
    QStringList reports_;
};

TEST_F(SniffThreadTest, FastReplayCountsEveryFrameOfTheFileAtItsLinkType)
{
    state_.SetLanIps({"192.168.0.5"});
    std::vector<TestFrame> frames;
    for (int i = 0; i < 1000; ++i) {
        const bool down = i % 4 != 0;
        TestFrame f{down ? Ip("203.0.113.7") : Ip("192.168.0.5"), down ? Ip("192.168.0.5") : Ip("203.0.113.7"),
                    down ? 1514u : 66u};
        f.StampMicros = 1700000000LL * 1000000 + i * 1000LL;
        frames.push_back(f);
    }
    // Linux cooked capture, as the "any" device records it: the addresses sit two bytes further on.
    const QString path = Path("cooked.pcap");
    WritePcap(path, frames, DLT_LINUX_SLL);

    TSniffThread thread(state_);
    ReplayFast(thread, path);
    const Counters c = Read(state_);
    EXPECT_EQ(c.Totals.PacketsReceived, 750);
    EXPECT_EQ(c.Totals.TotalDown, 750 * 1514);
    EXPECT_EQ(c.Totals.PacketsSent, 250);
    EXPECT_EQ(c.Totals.TotalUp, 250 * 66);
    EXPECT_TRUE(Reports().isEmpty());
}

// A fast replay of a file that breaks off counts every whole frame (more than a batch of them)
// and then says where it broke.
TEST_F(SniffThreadTest, FastReplayOfABrokenFileCountsTheWholeFramesAndSaysSo)
{
    state_.SetLanIps({"192.168.0.5"});
    std::vector<TestFrame> frames;
    for (int i = 0; i < 201; ++i) {
        TestFrame f{Ip("203.0.113.7"), Ip("192.168.0.5"), 1000};
        f.StampMicros = 1700000000LL * 1000000 + i * 1000LL;
        frames.push_back(f);
    }
    const QString path = Path("cut.pcap");
    WritePcap(path, frames);
    QFile file(path);
    ASSERT_TRUE(file.resize(file.size() - 10)); // the last frame is cut short

    TSniffThread thread(state_);
    ReplayFast(thread, path);
    EXPECT_EQ(Read(state_).Totals.TotalDown, 200 * 1000);
    EXPECT_TRUE(thread.EndError().startsWith("Could not open capture file " + path)) << thread.EndError().toStdString();
}

TEST_F(SniffThreadTest, PacedReplayDeliversAllFramesInTime)
{
    state_.SetLanIps({"192.168.0.5"});
    std::vector<TestFrame> frames;
    for (int i = 0; i < 5; ++i) {
        TestFrame f{Ip("203.0.113.7"), Ip("192.168.0.5"), 1000};
        f.StampMicros = 1700000000LL * 1000000 + i * 50000LL; // 0.2 s of capture
        frames.push_back(f);
    }
    const QString path = Path("paced.pcap");
    WritePcap(path, frames);
    TSniffThread thread(state_);
    thread.ReplayFile = path;
    const auto start = std::chrono::steady_clock::now();
    thread.Resume();
    ASSERT_TRUE(thread.WaitUntilFinished(30s));
    // Pacing only makes the replay last at least as long as the capture did.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(Read(state_).Totals.TotalDown, 5000);
}

// A capture with an hour of silence in it: Stop() must not wait for the next frame's time.
TEST_F(SniffThreadTest, StopInterruptsAPacedReplayWaitingForItsNextFrame)
{
    state_.SetLanIps({"192.168.0.5"});
    TestFrame first{Ip("203.0.113.7"), Ip("192.168.0.5"), 100};
    first.StampMicros = 1700000000LL * 1000000;
    TestFrame later = first;
    later.StampMicros += 3600LL * 1000000;
    const QString path = Path("gap.pcap");
    WritePcap(path, {first, later});

    TSniffThread thread(state_);
    thread.ReplayFile = path;
    thread.Resume();
    ASSERT_TRUE(Eventually([&] { return Read(state_).Totals.TotalDown == 100; }));
    auto stopped = std::async(std::launch::async, [&] { thread.Stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop() waited for the hour-late frame";
    EXPECT_EQ(thread.Status(), CaptureStatus::Ended);
    EXPECT_EQ(Read(state_).Totals.TotalDown, 100);
}

TEST_F(SniffThreadTest, AReplayFileThatCannotBeOpenedIsReportedOnceNamingTheFile)
{
    TSniffThread thread(state_);
    thread.ReplayFile = Path("missing.pcap");
    thread.Resume();
    ASSERT_TRUE(thread.WaitUntilFinished(30s));
    EXPECT_EQ(thread.Status(), CaptureStatus::OpenFailed);
    ASSERT_EQ(Reports().size(), 1);
    EXPECT_EQ(Reports()[0], thread.OpenError());
    EXPECT_TRUE(thread.OpenError().contains(Path("missing.pcap")));
}

TEST_F(SniffThreadTest, ADeviceThatCannotBeOpenedGivesTheMessage)
{
    const DeviceList devices;
    ASSERT_TRUE(devices.Ok()) << devices.Error().toStdString();
    const QStringList names = devices.Names();

    TSniffThread thread(state_);
    thread.DeviceName = names.value(names.size()); // one past the end: there is nothing to open
    thread.Resume();
    ASSERT_TRUE(thread.WaitUntilFinished(30s));
    EXPECT_EQ(thread.Status(), CaptureStatus::OpenFailed);
    EXPECT_EQ(Reports(), QStringList{"Could not open device"});
    EXPECT_FALSE(thread.Running());
}

TEST_F(SniffThreadTest, StopIsSafeBeforeResumeAndWhenCalledTwice)
{
    {
        TSniffThread never(state_);
        never.Stop();
        never.Stop();
        never.Resume(); // a stopped thread does not start any more
        EXPECT_EQ(never.Status(), CaptureStatus::Created);
    }
    const QString path = Path("one.pcap");
    WritePcap(path, {TestFrame{Ip("203.0.113.7"), Ip("192.168.0.5"), 100}});
    TSniffThread thread(state_);
    thread.ReplayFile = path;
    thread.Resume();
    thread.Stop(); // most likely while it is still opening the file
    thread.Stop();
    const CaptureStatus s = thread.Status();
    EXPECT_TRUE(s == CaptureStatus::Ended || s == CaptureStatus::Created) << int(s);
}

// Opening "lo" needs capture rights; without them the test says so and is skipped.
bool CanCaptureOnLoopback(std::string &why)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *probe = pcap_open_live("lo", 65536, 1, 1000, errbuf);
    if (!probe) {
        why = errbuf;
        return false;
    }
    pcap_close(probe);
    return true;
}

int BoundUdpSocket(const char *address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    return fd;
}

sockaddr_in LocalName(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

TEST_F(SniffThreadTest, LiveCaptureOnLoopbackCountsTheTrafficSent)
{
    std::string why;
    if (!CanCaptureOnLoopback(why))
        GTEST_SKIP() << "no capture rights on \"lo\" (" << why
                     << "); run as root or grant cap_net_raw,cap_net_admin to the test program";

    const DeviceList devices;
    ASSERT_TRUE(devices.Ok()) << devices.Error().toStdString();
    ASSERT_TRUE(devices.Names().contains("lo")) << "no \"lo\" in the device list";

    // Addresses that nothing else on this machine talks to, so only our datagrams count.
    state_.SetLanIps({"127.0.0.58"});
    const int remote = BoundUdpSocket("127.0.0.57");
    const int local = BoundUdpSocket("127.0.0.58");
    ASSERT_GE(remote, 0);
    ASSERT_GE(local, 0);

    TSniffThread thread(state_);
    thread.DeviceName = QStringLiteral("lo");
    thread.Resume();
    ASSERT_TRUE(thread.WaitUntilOpened(30s));
    ASSERT_EQ(thread.Status(), CaptureStatus::Capturing) << thread.Problem().toStdString();

    constexpr int downCount = 50, upCount = 30;
    constexpr int downPayload = 100, upPayload = 300;
    constexpr int headers = 14 + 20 + 8; // Ethernet-framed loopback, IPv4, UDP
    const std::vector<char> payload(upPayload, 'x');
    const sockaddr_in toLocal = LocalName(local), toRemote = LocalName(remote);
    for (int i = 0; i < downCount; ++i)
        ASSERT_EQ(::sendto(remote, payload.data(), downPayload, 0, reinterpret_cast<const sockaddr *>(&toLocal), sizeof toLocal), downPayload);
    for (int i = 0; i < upCount; ++i)
        ASSERT_EQ(::sendto(local, payload.data(), upPayload, 0, reinterpret_cast<const sockaddr *>(&toRemote), sizeof toRemote), upPayload);

    Counters expected;
    expected.Totals.TotalDown = expected.Frames.TickDownBytes = expected.Frames.TickFapBytes = expected.FapBytes = downCount * (headers + downPayload);
    expected.Totals.PacketsReceived = downCount;
    expected.Totals.TotalUp = expected.Frames.TickUpBytes = upCount * (headers + upPayload);
    expected.Totals.PacketsSent = upCount;
    expected.Frames.TickPackets = downCount + upCount;
    // The library hands frames over within its one-second read time-out.
    const bool arrived = Eventually([&] {
        const Counters c = Read(state_);
        return c.Totals.PacketsReceived + c.Totals.PacketsSent >= downCount + upCount;
    });
    thread.Stop();
    ::close(remote);
    ::close(local);
    EXPECT_TRUE(arrived);
    Counters got = Read(state_);
    got.Totals.AvgPacketSize = 0;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(thread.Status(), CaptureStatus::Ended);
}

} // namespace
} // namespace tarnwick::test
