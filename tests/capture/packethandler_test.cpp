// The packet handler: which frames count as download or upload, what each adds, the bucket
// clamp, the captured length, the link types, and the counter lock against a concurrent tick.
#include "support/CaptureFixtures.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <climits>
#include <thread>

namespace tarnwick::test {
namespace {

// None stands for a frame that must leave the counters exactly as they were, not just one without
// a direction.
enum class Dir { Down, Up, None };

// One row sets up both address lists and the 192.168 switch, then feeds a single frame from Source
// to Destination. Name becomes the suffix of the test's name, so it has to be unique in the table
// and made of letters, digits or underscores.
struct DirectionCase {
    const char *Name;
    QStringList Lan;
    QStringList Ignored;
    bool UseAll192;
    const char *Source;
    const char *Destination;
    Dir Expected;
};

class DirectionTable : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(DirectionTable, CountsTheFrameAsTheRulesSay)
{
    const DirectionCase &c = GetParam();
    MonitorState state;
    state.UseAll192 = c.UseAll192;
    state.SetLanIps(c.Lan);
    state.SetIgnoredIps(c.Ignored);
    Feed(state, {Ip(c.Source), Ip(c.Destination), 1514});

    // Starting from a default Counters and comparing the whole struct also catches a counter that
    // moved when it should not have, which checks field by field would miss. For Dir::None nothing
    // is filled in, so any change at all fails.
    Counters expected;
    if (c.Expected != Dir::None) {
        expected.Frames.TickPackets = 1;
        expected.Totals.AvgPacketSize = 1514.0f; // the first packet's own size
    }
    if (c.Expected == Dir::Down) {
        // Only a download fills the bucket, so an upload has to leave FapBytes and TickFapBytes at
        // zero. The full 1514 is expected here, so the default FapMax must not be lower than that.
        expected.Totals.TotalDown = expected.FapBytes = expected.Frames.TickDownBytes = expected.Frames.TickFapBytes = 1514;
        expected.Totals.PacketsReceived = 1;
    } else if (c.Expected == Dir::Up) {
        expected.Totals.TotalUp = expected.Frames.TickUpBytes = 1514;
        expected.Totals.PacketsSent = 1;
    }
    EXPECT_EQ(Read(state), expected);
}

const QStringList Lan{"192.168.0.5"};
const QStringList Remote{"203.0.113.7"};

INSTANTIATE_TEST_SUITE_P(
    PacketHandler, DirectionTable,
    ::testing::Values(
        DirectionCase{"RemoteToLanIsDownload", Lan, {}, false, "203.0.113.7", "192.168.0.5", Dir::Down},
        DirectionCase{"IgnoredRemoteToLanIsNothing", Lan, Remote, false, "203.0.113.7", "192.168.0.5", Dir::None},
        DirectionCase{"LanToRemoteIsUpload", Lan, {}, false, "192.168.0.5", "203.0.113.7", Dir::Up},
        DirectionCase{"LanToIgnoredRemoteIsNothing", Lan, Remote, false, "192.168.0.5", "203.0.113.7", Dir::None},
        DirectionCase{"InsideTheLanIsNothing", {"192.168.0.5", "192.168.0.6"}, {}, false, "192.168.0.5", "192.168.0.6", Dir::None},
        DirectionCase{"OtherHostsAreNothing", Lan, {}, false, "203.0.113.7", "198.51.100.1", Dir::None},
        // An ignored LAN address does not hide its own traffic: only the remote side is checked.
        DirectionCase{"IgnoringTheLanAddressChangesNothing", Lan, Lan, false, "203.0.113.7", "192.168.0.5", Dir::Down},
        DirectionCase{"All192DownloadWithEmptyList", {}, {}, true, "10.0.0.1", "192.168.7.9", Dir::Down},
        DirectionCase{"All192UploadWithEmptyList", {}, {}, true, "192.168.7.9", "10.0.0.1", Dir::Up},
        DirectionCase{"All192InsideIsNothing", {}, {}, true, "192.168.7.9", "192.168.0.1", Dir::None},
        DirectionCase{"All192NeedsBothBytes", {}, {}, true, "10.0.0.1", "192.169.7.9", Dir::None},
        DirectionCase{"EmptyListWithoutAll192CountsNothing", {}, {}, false, "10.0.0.1", "192.168.7.9", Dir::None},
        DirectionCase{"EmptyListWithoutAll192CountsNothingUp", {}, {}, false, "192.168.7.9", "10.0.0.1", Dir::None},
        DirectionCase{"LeadingZeroLanEntryNeverMatches", {"192.168.000.005"}, {}, false, "203.0.113.7", "192.168.0.5", Dir::None},
        DirectionCase{"LeadingZeroIgnoredEntryNeverMatches", Lan, {"203.0.113.007"}, false, "203.0.113.7", "192.168.0.5", Dir::Down},
        DirectionCase{"NoIpDefinedNeverMatches", {"no ip defined"}, {}, false, "203.0.113.7", "192.168.0.5", Dir::None}),
    [](const auto &info) { return std::string(info.param.Name); });

// One frame each way on the same state shows that the directions add up separately but share
// TickPackets and the average: 1514 down and 60 up give two packets with a mean of 787.
TEST(PacketHandler, TheExampleExchangeAddsWhatItShould)
{
    MonitorState state;
    state.UseAll192 = false;
    state.SetLanIps({"192.168.0.5"});
    Feed(state, {Ip("203.0.113.7"), Ip("192.168.0.5"), 1514});
    Feed(state, {Ip("192.168.0.5"), Ip("203.0.113.7"), 60});
    const Counters c = Read(state);
    EXPECT_EQ(c.Totals.TotalDown, 1514);
    EXPECT_EQ(c.FapBytes, 1514);
    EXPECT_EQ(c.Frames.TickDownBytes, 1514);
    EXPECT_EQ(c.Totals.PacketsReceived, 1);
    EXPECT_EQ(c.Totals.TotalUp, 60);
    EXPECT_EQ(c.Frames.TickUpBytes, 60);
    EXPECT_EQ(c.Totals.PacketsSent, 1);
    EXPECT_EQ(c.Frames.TickPackets, 2);
    EXPECT_FLOAT_EQ(c.Totals.AvgPacketSize, (1514.0f + 60.0f) / 2.0f);
}

TEST(PacketHandler, TheAverageSizeIsTheTrueMeanFromTheFirstPacketThenSmoothed)
{
    MonitorState state;
    state.UseAll192 = false;
    state.SetLanIps({"192.168.0.5"});
    // Each call adds one counted download, so the number of calls so far is also the packet count
    // that the average is weighed by.
    const auto down = [&](std::uint32_t length) { Feed(state, {Ip("203.0.113.7"), Ip("192.168.0.5"), length}); };
    // 31 packets of 1000 bytes read 1000, not 31.
    for (int i = 0; i < 31; ++i) down(1000);
    EXPECT_FLOAT_EQ(Read(state).Totals.AvgPacketSize, 1000.0f);
    // A mix is its mean while fewer than a thousand were counted.
    for (int i = 0; i < 31; ++i) down(200);
    // 31 packets of 1000 and 31 of 200 make 37200 bytes over 62 packets, which is 600.
    EXPECT_FLOAT_EQ(Read(state).Totals.AvgPacketSize, 600.0f);
    // From the thousandth on, each packet weighs 0.001, as the long-run smoothing does.
    for (int i = 62; i < 999; ++i) down(600);
    // Read back rather than taken as 600, because the float average may have gathered rounding on
    // the way. The tolerance below allows for the same.
    const float before = Read(state).Totals.AvgPacketSize;
    down(1600);
    EXPECT_NEAR(Read(state).Totals.AvgPacketSize, 0.999 * before + 0.001 * 1600, 1e-3);
    // The resets zero the packet counters with the average: the mean starts again.
    {
        std::lock_guard lock(state.CounterLock);
        // The counts must go to zero together with the average. Were the count left at 1000, the
        // next frame of 1414 bytes would weigh only 0.001 and the average would read about 1.4
        // instead of 1414.
        state.Totals.PacketsReceived = state.Totals.PacketsSent = 0;
        state.Totals.AvgPacketSize = 0.0f;
    }
    down(1414);
    EXPECT_FLOAT_EQ(Read(state).Totals.AvgPacketSize, 1414.0f);
}

TEST(PacketHandler, AListChangeTakesEffectForTheNextFrame)
{
    MonitorState state;
    state.UseAll192 = false;
    // Neither address is local at first: the list is empty and the 192.168 rule is off. The same
    // frame is fed four times to one state, so the total of 0, 100, 100 and 200 depends on the
    // list edits alone.
    const TestFrame download{Ip("203.0.113.7"), Ip("10.1.2.3"), 100};
    Feed(state, download);
    EXPECT_EQ(Read(state).Totals.TotalDown, 0);
    ASSERT_TRUE(state.AddLanIp("10.1.2.3"));
    Feed(state, download);
    EXPECT_EQ(Read(state).Totals.TotalDown, 100);
    ASSERT_TRUE(state.AddIgnoredIp("203.0.113.7"));
    Feed(state, download);
    EXPECT_EQ(Read(state).Totals.TotalDown, 100);
    // Index 0 is the only ignored entry, the one added just above. With it gone the LAN entry
    // counts again, so ignoring an address must not have disturbed the LAN list.
    state.RemoveIgnoredIpAt(0);
    Feed(state, download);
    EXPECT_EQ(Read(state).Totals.TotalDown, 200);
}

// FapMax and the fill are signed 32-bit while the wire length is unsigned 32-bit, so one frame can
// be longer than the bucket's type can hold. The sum has to be formed in something wider before it
// is clamped.
struct ClampCase {
    const char *Name;
    std::int32_t FapMax;
    std::int32_t FapBytesBefore;
    std::uint32_t WireLength;
    std::int32_t FapBytesAfter;
};

class FapClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(FapClamp, StaysBetweenZeroAndFapMaxWithoutWrapping)
{
    const ClampCase &c = GetParam();
    // No LAN list is set, so these frames count only through the state's default treatment of
    // 192.168 addresses. Changing that default would break this test and others below that do the
    // same.
    MonitorState state;
    state.FapMax = c.FapMax;
    state.FapBytes = c.FapBytesBefore;
    Feed(state, {Ip("203.0.113.7"), Ip("192.168.0.5"), c.WireLength});
    const Counters after = Read(state);
    EXPECT_EQ(after.FapBytes, c.FapBytesAfter);
    EXPECT_EQ(after.Totals.TotalDown, std::int64_t(c.WireLength)); // the totals are never clamped
}

// The clamp applies to the sum, not to the old fill: -5000 + 1514 is -3486 and becomes 0, while
// 900 + 1514 is 2414 and is cut to 1000 where FapMax is 1000. In FullBucketAtTheTopOfInt32 a plain
// 32-bit addition would overflow before any comparison could be made.
INSTANTIATE_TEST_SUITE_P(
    PacketHandler, FapClamp,
    ::testing::Values(ClampCase{"BelowTheLimit", 1000000, 900, 1514, 2414},
                      ClampCase{"BurstPastTheLimit", 1000, 900, 1514, 1000},
                      ClampCase{"FullBucketNearTheTopOfInt32", INT32_MAX - 1000, INT32_MAX - 1000, 1514, INT32_MAX - 1000},
                      ClampCase{"FullBucketAtTheTopOfInt32", INT32_MAX, INT32_MAX - 10, 1514, INT32_MAX},
                      ClampCase{"NegativeFillIsRaisedToZero", 1000000, -5000, 1514, 0},
                      ClampCase{"FourGigabyteWireLength", 1000000, 0, 0xFFFFFFFFU, 1000000}),
    [](const auto &info) { return std::string(info.param.Name); });

TEST(PacketHandler, PerSecondCountersGoPastTwoGigabytesAndStopAtTheTopInsteadOfWrapping)
{
    struct Case {
        const char *name;
        std::int64_t before;
        std::int64_t after;
    };
    // A fast replay's second, or a fast link's, holds more than 2 GiB.
    const Case cases[] = {
        {"past 2 GiB", INT32_MAX - 100, std::int64_t(INT32_MAX) - 100 + 1514},
        {"at the top", INT64_MAX - 100, INT64_MAX},
    };
    for (const Case &k : cases) {
        MonitorState state;
        // Only the per-second counters are preset and the totals start at zero. TotalDown must
        // therefore still gain the full 1514 in the case where the tick counter stops at INT64_MAX
        // after room for just 100 more.
        state.Frames.TickDownBytes = k.before;
        state.Frames.TickUpBytes = k.before;
        Feed(state, {Ip("203.0.113.7"), Ip("192.168.0.5"), 1514});
        Feed(state, {Ip("192.168.0.5"), Ip("203.0.113.7"), 1514});
        const Counters c = Read(state);
        EXPECT_EQ(c.Frames.TickDownBytes, k.after) << k.name;
        EXPECT_EQ(c.Frames.TickUpBytes, k.after) << k.name;
        EXPECT_EQ(c.Totals.TotalDown, 1514) << k.name;
    }
}

struct LengthCase {
    const char *Name;
    int LinkType;
    std::int64_t CapturedLength;
    bool Counted;
};

class CapturedLength : public ::testing::TestWithParam<LengthCase> {};

// Feed() hands the handler exactly caplen bytes, so a read past them shows under a sanitizer.
TEST_P(CapturedLength, CountsTheWireLengthOnlyWhenBothAddressesWereCaptured)
{
    const LengthCase &c = GetParam();
    MonitorState state;
    TestFrame frame{Ip("203.0.113.7"), Ip("192.168.0.5"), 1514};
    frame.CapturedLength = c.CapturedLength;
    Feed(state, frame, c.LinkType);
    EXPECT_EQ(Read(state).Totals.TotalDown, c.Counted ? 1514 : 0);
}

// Each limit is the link header plus the 20 bytes of an IPv4 header, whose last four bytes are the
// destination address: 14 + 20 = 34 for Ethernet, 16 + 20 = 36 and 20 + 20 = 40 for the cooked
// types, 4 + 20 = 24 for BSD loopback, and 20 for raw IP. One byte less cuts the destination
// short, so the frame must not count. The last row has bytes enough and fails on its link type
// alone.
INSTANTIATE_TEST_SUITE_P(
    PacketHandler, CapturedLength,
    ::testing::Values(LengthCase{"Ethernet33", DLT_EN10MB, 33, false},
                      LengthCase{"Ethernet34", DLT_EN10MB, 34, true},
                      LengthCase{"EthernetHeadersOnly", DLT_EN10MB, 54, true},
                      LengthCase{"EthernetEmpty", DLT_EN10MB, 0, false},
                      LengthCase{"LinuxCooked35", DLT_LINUX_SLL, 35, false},
                      LengthCase{"LinuxCooked36", DLT_LINUX_SLL, 36, true},
                      LengthCase{"LinuxCookedV2_39", DLT_LINUX_SLL2, 39, false},
                      LengthCase{"LinuxCookedV2_40", DLT_LINUX_SLL2, 40, true},
                      LengthCase{"RawIp19", DLT_RAW, 19, false},
                      LengthCase{"RawIp20", DLT_RAW, 20, true},
                      LengthCase{"Ipv4Link20", DLT_IPV4, 20, true},
                      LengthCase{"BsdLoopback24", DLT_NULL, 24, true},
                      LengthCase{"BsdLoopback23", DLT_NULL, 23, false},
                      LengthCase{"UnhandledLinkTypeNeverCounts", DLT_IEEE802_11, 64, false}),
    [](const auto &info) { return std::string(info.param.Name); });

// One thread counts frames while another takes and zeroes the per-second counters the way the
// tick does: every frame must land in exactly one take.
TEST(PacketHandler, NoFrameIsLostOrCountedTwiceBetweenHandlerAndTick)
{
    constexpr int frames = 200000;
    MonitorState state;
    state.FapMax = INT32_MAX;
    // Both frames are built once and the handler is called directly, which keeps the loop tight so
    // that the two threads contend for the lock.
    const std::vector<unsigned char> down = FrameBytes(DLT_EN10MB, Ip("203.0.113.7"), Ip("192.168.0.5"));
    const std::vector<unsigned char> up = FrameBytes(DLT_EN10MB, Ip("192.168.0.5"), Ip("203.0.113.7"));
    CaptureContext context;
    context.State = &state;

    std::atomic<bool> done{false};
    std::atomic<int> takes{0};
    std::thread pump([&] {
        pcap_pkthdr header{};
        // The handler may read up to caplen bytes, so both buffers must be at least this long. The
        // wire length is set per frame below and need not match it.
        header.caplen = 64;
        for (int i = 0; i < frames; ++i) {
            // Half way, wait for two takes, so that they surely fall amid the counting even when
            // the scheduler would have let the pump run alone.
            if (i == frames / 2)
                for (const int seen = takes; takes < seen + 2;) std::this_thread::yield();
            const bool isDown = i % 2 == 0;
            // The two lengths differ so that a frame booked in the wrong direction changes the
            // byte sums, even though the packet count would still be right.
            header.len = isDown ? 1514 : 66;
            PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, isDown ? down.data() : up.data());
        }
        done = true;
    });

    std::int64_t takenDown = 0, takenUp = 0, takenPackets = 0;
    // Reading and zeroing happen under one hold of the lock. If it were released in between, a
    // frame counted there would be wiped without having been taken.
    auto take = [&] {
        std::lock_guard lock(state.CounterLock);
        takenDown += state.Frames.TickDownBytes;
        takenUp += state.Frames.TickUpBytes;
        takenPackets += state.Frames.TickPackets;
        state.Frames.TickDownBytes = state.Frames.TickUpBytes = state.Frames.TickPackets = 0;
        ++takes;
    };
    while (!done) take();
    pump.join();
    // Frames may have been counted after the loop's last take and before done was seen. With the
    // pump joined, this take collects what is left and nothing can follow it.
    take();

    EXPECT_EQ(takenDown, std::int64_t(frames / 2) * 1514);
    EXPECT_EQ(takenUp, std::int64_t(frames / 2) * 66);
    EXPECT_EQ(takenPackets, frames);
    // The totals are not touched by the takes, so they check the sums independently: 100000 * 1514
    // = 151400000 bytes down and 100000 * 66 = 6600000 up.
    const Counters c = Read(state);
    EXPECT_EQ(c.Totals.TotalDown, takenDown);
    EXPECT_EQ(c.Totals.TotalUp, takenUp);
    EXPECT_EQ(c.Totals.PacketsReceived + c.Totals.PacketsSent, frames);
}

} // namespace
} // namespace tarnwick::test
