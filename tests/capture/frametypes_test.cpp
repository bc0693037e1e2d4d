// What a frame is: for every link type the handler reads, a capture written with pcap_dump and
// read back holds IPv4 and IPv6 traffic in both directions, traffic that stays local, VLAN-tagged
// and PPPoE frames, and frames that are not IP at all; each frame's counting is stated beside it.
#include "monitor/core/Ipv6Settings.h"
#include "support/CaptureFixtures.h"
#include "support/FrameBuilder.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <thread>

namespace tarnwick::test {
namespace {

enum class Dir { Down, Up, None };

struct FrameCase {
    const char *Name;
    FrameShape Frame;
    Dir Expected;
};

const AddressBytes Lan4 = V4("192.168.0.5"), Remote4 = V4("203.0.113.7"), Ignored4 = V4("203.0.113.99");
const AddressBytes Lan6 = V6("2001:db8:17:a05::5"), OtherLan6 = V6("2001:db8:17:aff::9");
const AddressBytes Remote6 = V6("2001:db8:ffff::7"), OtherRemote6 = V6("2001:db8:eeee::1");
const AddressBytes IgnoredHost6 = V6("2001:db8:bad::53"), IgnoredInPrefix6 = V6("2001:db8:cafe:1::1");

FrameShape Ip4(AddressBytes s, AddressBytes d, int tags = 0, bool pppoe = false)
{
    return {Payload::IPv4, s, d, tags, pppoe};
}
FrameShape Ip6(AddressBytes s, AddressBytes d, int tags = 0, bool pppoe = false)
{
    return {Payload::IPv6, s, d, tags, pppoe};
}
FrameShape Cut(FrameShape f, std::size_t networkBytes)
{
    f.NetworkBytesCaptured = networkBytes;
    return f;
}

// The lists the table's rows are written against.
void UseTheTablesLists(MonitorState &state)
{
    state.UseAll192 = false;
    state.FapMax = INT32_MAX;
    state.SetLanIps({"192.168.0.5"});
    state.SetIgnoredIps({"203.0.113.99"});
    SetIpv6LocalPrefixes(state, {"2001:db8:17:a00::/56"});
    SetIpv6IgnoredPrefixes(state, {"2001:db8:bad::53", "2001:db8:cafe::/48"});
}

const FrameCase kCases[] = {
    {"IPv4 download", Ip4(Remote4, Lan4), Dir::Down},
    {"IPv4 upload", Ip4(Lan4, Remote4), Dir::Up},
    {"IPv4 from an ignored remote", Ip4(Ignored4, Lan4), Dir::None},
    {"IPv6 download", Ip6(Remote6, Lan6), Dir::Down},
    {"IPv6 upload", Ip6(Lan6, Remote6), Dir::Up},
    {"IPv6 between two local addresses", Ip6(Lan6, OtherLan6), Dir::None},
    {"IPv6 between two remote addresses", Ip6(Remote6, OtherRemote6), Dir::None},
    {"IPv6 link-local pair", Ip6(V6("fe80::1"), V6("fe80::2:3")), Dir::None},
    {"IPv6 link-local is local", Ip6(Remote6, V6("fe80::1")), Dir::Down},
    {"IPv6 unique-local is local", Ip6(V6("fd12:3456::5"), Remote6), Dir::Up},
    {"IPv6 multicast from a remote is no download", Ip6(Remote6, V6("ff0e::1")), Dir::None},
    {"IPv6 multicast from a local address counts nothing", Ip6(V6("fe80::1"), V6("ff02::fb")), Dir::None},
    {"IPv6 from an ignored address", Ip6(IgnoredHost6, Lan6), Dir::None},
    {"IPv6 to an ignored prefix", Ip6(Lan6, IgnoredInPrefix6), Dir::None},
    {"IPv6 ignored entry is the address alone", Ip6(V6("2001:db8:bad::54"), Lan6), Dir::Down},
    {"IPv6 header cut one byte short", Cut(Ip6(Remote6, Lan6), 39), Dir::None},
    {"IPv6 header captured to its last byte", Cut(Ip6(Remote6, Lan6), 40), Dir::Down},
    {"IPv4 header cut one byte short", Cut(Ip4(Remote4, Lan4), 19), Dir::None},
    {"one VLAN tag, IPv4", Ip4(Remote4, Lan4, 1), Dir::Down},
    {"one VLAN tag, IPv6", Ip6(Lan6, Remote6, 1), Dir::Up},
    {"two VLAN tags, IPv6", Ip6(Remote6, Lan6, 2), Dir::Down},
    {"three VLAN tags are not read", Ip4(Remote4, Lan4, 3), Dir::None},
    {"PPPoE, IPv4", Ip4(Remote4, Lan4, 0, true), Dir::Down},
    {"PPPoE, IPv6", Ip6(Lan6, Remote6, 0, true), Dir::Up},
    {"VLAN tag then PPPoE, IPv6", Ip6(Remote6, Lan6, 1, true), Dir::Down},
    {"PPPoE with the IPv4 header cut off", Cut(Ip4(Remote4, Lan4, 0, true), 0), Dir::None},
    {"PPPoE link control", FrameShape{Payload::PppLcp, Remote4, Lan4, 0, true}, Dir::None},
    {"ARP", FrameShape{Payload::Arp}, Dir::None},
    {"unknown type with addresses where IPv4 keeps them", FrameShape{Payload::Unknown, Remote4, Lan4}, Dir::None},
};

struct LinkCase {
    const char *Name;
    int LinkType;
};

class FrameTypes : public ::testing::TestWithParam<LinkCase> {};

// One capture file per link type, each frame with a wire length of its own; the handler is run
// on the frames as the file gives them back, and each frame's effect is checked on its own.
TEST_P(FrameTypes, EachFrameCountsAsItsTableRowSays)
{
    const int linkType = GetParam().LinkType;
    MonitorState state;
    UseTheTablesLists(state);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("frames.pcap").toStdString();
    std::vector<const FrameCase *> written;
    {
        pcap_t *dead = pcap_open_dead(linkType, 65536);
        ASSERT_NE(dead, nullptr);
        pcap_dumper_t *out = pcap_dump_open(dead, path.c_str());
        ASSERT_NE(out, nullptr) << pcap_geterr(dead);
        for (const FrameCase &c : kCases) {
            if (!Carries(linkType, c.Frame)) continue;
            const std::vector<unsigned char> bytes = BuildFrame(linkType, c.Frame);
            pcap_pkthdr h{};
            h.caplen = static_cast<std::uint32_t>(bytes.size());
            h.len = 1000 + static_cast<std::uint32_t>(written.size()); // a cut frame keeps its wire length
            pcap_dump(reinterpret_cast<unsigned char *>(out), &h, bytes.data());
            written.push_back(&c);
        }
        pcap_dump_close(out);
        pcap_close(dead);
    }

    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *in = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(in, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(in), linkType);
    CaptureContext context;
    context.State = &state;
    context.LinkType = pcap_datalink(in);
    pcap_pkthdr *header = nullptr;
    const unsigned char *data = nullptr;
    for (const FrameCase *c : written) {
        ASSERT_EQ(pcap_next_ex(in, &header, &data), 1);
        // Exactly the captured bytes, so that a read past them shows under the sanitizers.
        const std::vector<unsigned char> exact(data, data + header->caplen);
        const Counters before = Read(state);
        PacketHandler(reinterpret_cast<unsigned char *>(&context), header, exact.data());
        const Counters after = Read(state);
        const std::int64_t len = header->len;
        const Dir got = after.Totals.TotalDown > before.Totals.TotalDown ? Dir::Down : after.Totals.TotalUp > before.Totals.TotalUp ? Dir::Up : Dir::None;
        EXPECT_EQ(int(got), int(c->Expected)) << c->Name;
        EXPECT_EQ(after.Totals.TotalDown - before.Totals.TotalDown, got == Dir::Down ? len : 0) << c->Name;
        EXPECT_EQ(after.Totals.TotalUp - before.Totals.TotalUp, got == Dir::Up ? len : 0) << c->Name;
        EXPECT_EQ(after.FapBytes - before.FapBytes, got == Dir::Down ? len : 0) << c->Name;
        EXPECT_EQ(after.Frames.TickPackets - before.Frames.TickPackets, got == Dir::None ? 0 : 1) << c->Name;
    }
    EXPECT_EQ(pcap_next_ex(in, &header, &data), PCAP_ERROR_BREAK);
    pcap_close(in);
}

// A replay counts frames in batches of their copied-out headers: every frame of the table, with
// a payload well past what is copied, counts exactly as the frame itself does.
TEST_P(FrameTypes, FramesCountedFromTheirCopiedHeadersCountAsThemselves)
{
    const int linkType = GetParam().LinkType;
    MonitorState direct, batched;
    UseTheTablesLists(direct);
    UseTheTablesLists(batched);
    CaptureContext one;
    one.State = &direct;
    one.LinkType = linkType;
    CaptureContext many;
    many.State = &batched;
    many.LinkType = linkType;
    FrameBatch batch;
    int kept = 0;
    for (const FrameCase &c : kCases) {
        if (!Carries(linkType, c.Frame)) continue;
        std::vector<unsigned char> bytes = BuildFrame(linkType, c.Frame);
        const bool cut = c.Frame.NetworkBytesCaptured != FrameShape{}.NetworkBytesCaptured;
        if (!cut) bytes.resize(bytes.size() + 300, 0xA5); // a payload past the copied bytes
        pcap_pkthdr h{};
        h.caplen = static_cast<std::uint32_t>(bytes.size());
        h.len = 2000 + static_cast<std::uint32_t>(kept);
        PacketHandler(reinterpret_cast<unsigned char *>(&one), &h, bytes.data());
        batch.Add(&h, bytes.data());
        if (++kept % 5 == 0 || batch.Full()) batch.Count(many);
    }
    batch.Count(many);
    EXPECT_TRUE(batch.Empty());
    EXPECT_EQ(Read(batched), Read(direct));
    EXPECT_GT(Read(direct).Totals.TotalDown + Read(direct).Totals.TotalUp, 0);
    EXPECT_FALSE(many.Batched); // the context is left as it was found
    EXPECT_TRUE(batched.CounterLock.try_lock());
    batched.CounterLock.unlock();
}

INSTANTIATE_TEST_SUITE_P(PacketHandler, FrameTypes,
                         ::testing::Values(LinkCase{"Ethernet", DLT_EN10MB}, LinkCase{"LinuxCooked", DLT_LINUX_SLL},
                                           LinkCase{"LinuxCookedV2", DLT_LINUX_SLL2}, LinkCase{"RawIp", DLT_RAW},
                                           LinkCase{"Ipv4Link", DLT_IPV4}, LinkCase{"Ipv6Link", DLT_IPV6},
                                           LinkCase{"BsdLoopbackHostOrder", DLT_NULL},
                                           LinkCase{"BsdLoopbackNetworkOrder", DLT_LOOP}),
                         [](const auto &info) { return std::string(info.param.Name); });

// The choices of the [IPv6] section: IPv6 counting off leaves IPv4 as it was; the adapter's own
// prefixes are local only while they are used; a list edit takes effect for the next frame.
TEST(PacketHandler, Ipv6ChoicesAndListEditsTakeEffectForTheNextFrame)
{
    MonitorState state;
    state.UseAll192 = false;
    state.FapMax = INT32_MAX;
    state.SetLanIps({"192.168.0.5"});
    SetIpv6AdapterPrefixes(state, {*ParseIpv6Prefix("2001:db8:1:2::/64")});
    CaptureContext context;
    context.State = &state;
    auto feed = [&](const FrameShape &f) {
        const std::vector<unsigned char> bytes = BuildFrame(DLT_EN10MB, f);
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<std::uint32_t>(bytes.size());
        const std::int64_t before = Read(state).Totals.TotalDown;
        PacketHandler(reinterpret_cast<unsigned char *>(&context), &h, bytes.data());
        return Read(state).Totals.TotalDown > before;
    };
    const FrameShape toAdapter = Ip6(Remote6, V6("2001:db8:1:2::99"));
    const FrameShape toListed = Ip6(Remote6, Lan6);
    const FrameShape ipv4 = Ip4(Remote4, Lan4);

    EXPECT_TRUE(feed(toAdapter));
    EXPECT_FALSE(feed(toListed));
    ASSERT_TRUE(AddIpv6LocalPrefix(state, "2001:db8:17:a00::/56"));
    EXPECT_FALSE(AddIpv6LocalPrefix(state, "2001:db8:17:a00::/56"));
    EXPECT_TRUE(feed(toListed));
    ASSERT_TRUE(AddIpv6IgnoredPrefix(state, "2001:db8:ffff::/48"));
    EXPECT_FALSE(feed(toListed));
    RemoveIpv6IgnoredPrefixAt(state, 0);
    EXPECT_TRUE(feed(toListed));

    SetIpv6Choices(state, true, false);
    EXPECT_FALSE(feed(toAdapter));
    EXPECT_TRUE(feed(toListed));
    SetIpv6Choices(state, false, true);
    EXPECT_FALSE(feed(toAdapter));
    EXPECT_FALSE(feed(toListed));
    EXPECT_TRUE(feed(ipv4));
    RemoveIpv6LocalPrefixAt(state, 0);
    SetIpv6Choices(state, true, true);
    EXPECT_FALSE(feed(toListed));
    EXPECT_TRUE(feed(toAdapter));
    SetIpv6AdapterPrefixes(state, {*ParseIpv6Prefix("2001:db8:1:3::/64")}); // the adapter was given another prefix
    EXPECT_FALSE(feed(toAdapter));
}

// Far more distinct addresses than the handler keeps verdicts on, met twice in a scrambled
// order: each frame is still judged by the lists alone.
TEST(PacketHandler, ManyDistinctIpv6AddressesAreEachJudgedByTheLists)
{
    MonitorState state;
    state.FapMax = INT32_MAX;
    SetIpv6LocalPrefixes(state, {"2001:db8:17:a00::/56"});
    SetIpv6IgnoredPrefixes(state, {"2001:db8:cafe::/48", "2001:db8:4000::/115"});
    CaptureContext context;
    context.State = &state;
    constexpr int kHosts = 5000;
    std::int64_t wantDown = 0, wantUp = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < kHosts; ++k) {
            const int i = (k * 2903) % kHosts; // 2903 is prime to 5000: every host once per pass
            // Every third host sits on the local /56; of the others, the even ones are ignored.
            // Ignored and counted hosts share their first 64 bits.
            const QString text = i % 3 == 0   ? QStringLiteral("2001:db8:17:a%1::1").arg(i % 256, 2, 16, QLatin1Char('0'))
                                 : i % 2 == 0 ? QStringLiteral("2001:db8:4000::%1").arg(i, 0, 16)
                                              : QStringLiteral("2001:db8:4000::1:%1").arg(i, 0, 16);
            const AddressBytes host = V6(text.toLatin1().constData());
            const bool upload = (i / 7) % 2 == 1;
            const FrameShape f = upload ? Ip6(Lan6, host) : Ip6(host, Lan6);
            const std::vector<unsigned char> bytes = BuildFrame(DLT_EN10MB, f);
            pcap_pkthdr h{};
            h.caplen = static_cast<std::uint32_t>(bytes.size());
            h.len = 100 + static_cast<std::uint32_t>(i);
            PacketHandler(reinterpret_cast<unsigned char *>(&context), &h, bytes.data());
            const bool counted = i % 3 != 0 && i % 2 != 0;
            if (counted) (upload ? wantUp : wantDown) += h.len;
        }
    }
    const Counters got = Read(state);
    EXPECT_EQ(got.Totals.TotalDown, wantDown);
    EXPECT_EQ(got.Totals.TotalUp, wantUp);
}

// A live capture's batch keeps the counter lock from its first frame to its end: the tick and the
// dialog wait for the batch, and find it counted exactly as frame by frame.
TEST(PacketHandler, ABatchCountsAsFrameByFrameAndHoldsTheLockUntilItEnds)
{
    MonitorState single, batched;
    UseTheTablesLists(single);
    UseTheTablesLists(batched);
    CaptureContext one;
    one.State = &single;
    CaptureContext batch;
    batch.State = &batched;
    batch.Batched = true;
    auto othersCanLock = [&] {
        bool locked = false;
        std::thread other([&] {
            locked = batched.CounterLock.try_lock();
            if (locked) batched.CounterLock.unlock();
        });
        other.join();
        return locked;
    };

    EXPECT_TRUE(othersCanLock());
    for (int round = 0; round < 3; ++round) {
        for (const FrameCase &c : kCases) {
            const std::vector<unsigned char> bytes = BuildFrame(DLT_EN10MB, c.Frame);
            pcap_pkthdr h{};
            h.caplen = static_cast<std::uint32_t>(bytes.size());
            h.len = 500 + static_cast<std::uint32_t>(bytes.size());
            PacketHandler(reinterpret_cast<unsigned char *>(&one), &h, bytes.data());
            PacketHandler(reinterpret_cast<unsigned char *>(&batch), &h, bytes.data());
        }
        EXPECT_FALSE(othersCanLock());
        EndBatch(batch);
        EXPECT_TRUE(othersCanLock());
        EndBatch(batch); // a second end, or the end of a batch no frame came in, changes nothing
        EXPECT_TRUE(othersCanLock());
    }
    EXPECT_EQ(Read(batched), Read(single));
    EXPECT_GT(Read(single).Totals.TotalDown, 0);
    EXPECT_GT(Read(single).Totals.TotalUp, 0);
}

} // namespace
} // namespace tarnwick::test
