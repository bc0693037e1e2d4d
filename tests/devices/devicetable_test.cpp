// Attribution of counted frames to devices: exactly what the handler counts, with its direction,
// to the device on the local side; the table's bounds; and the booking of the devices' figures
// to the ticks' totals.
#include "monitor/devices/DeviceRecorder.h"
#include "monitor/devices/DeviceTable.h"
#include "support/DeviceFrames.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

using test::DeviceFrame;

constexpr const char *kGateway = "02:00:00:00:00:fe";
constexpr const char *kLaptop = "02:11:22:33:44:01";
constexpr const char *kPhone = "02:11:22:33:44:02";

struct Figures {
    std::int64_t Down = 0, Up = 0;
    QStringList Addresses;
    bool operator==(const Figures &) const = default;
};

class DeviceTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        state.SetLanIps({});
        state.UseAll192 = true;
        state.Ipv6UseAdapterPrefixes = false;
        state.Ipv6LocalPrefixes = {};
        context.State = &state;
        context.LinkType = DLT_EN10MB;
        context.Devices = &table;
    }
    std::map<QString, Figures> Take()
    {
        std::vector<DeviceCounts> counts;
        table.Take(counts);
        std::map<QString, Figures> out;
        for (const DeviceCounts &c : counts) out[c.Key.Text()] = {c.Down, c.Up, c.NewAddresses};
        return out;
    }
    MonitorState state;
    DeviceTable table;
    CaptureContext context;
};

TEST_F(DeviceTableTest, AttributesWhatTheHandlerCountsToTheLocalSide)
{
    state.SetIgnoredIps({"203.0.113.99"});
    table.SetOwnMacs({*DeviceKey::Parse(kGateway)});
    const std::vector<DeviceFrame> frames = {
        {kGateway, kLaptop, "198.51.100.1", "192.168.0.10", 1000},     // download to the laptop
        {kLaptop, kGateway, "192.168.0.10", "198.51.100.1", 100},      // its upload
        {kGateway, kPhone, "2001:db8:1::1", "fd00::2", 700},            // IPv6 download, unique-local side
        {kPhone, kGateway, "fd00::3", "2001:db8:1::1", 70},             // a second address of the phone
        {kLaptop, kPhone, "192.168.0.10", "192.168.0.11", 5000},        // LAN to LAN: not counted
        {kGateway, kLaptop, "203.0.113.99", "192.168.0.10", 3000},      // from an ignored address
        {kGateway, "ff:ff:ff:ff:ff:ff", "198.51.100.1", "192.168.0.255", 40}, // to a group MAC
        {kGateway, kGateway, "198.51.100.1", "192.168.0.1", 50},        // the gateway's own
        {kPhone, kGateway, "fd00::3", "ff02::1", 80},                   // IPv6 multicast: not counted
    };
    for (const DeviceFrame &f : frames) test::FeedDevice(context, f);
    const auto got = Take();
    const std::map<QString, Figures> expected = {
        {"02:11:22:33:44:01", {1000, 100, {"192.168.0.10"}}},
        {"02:11:22:33:44:02", {700, 70, {"fd00::2", "fd00::3"}}},
        {"unattributed", {90, 0, {}}},
    };
    EXPECT_EQ(got, expected);
    std::int64_t down = 0, up = 0;
    for (const auto &[key, f] : got) {
        down += f.Down;
        up += f.Up;
    }
    EXPECT_EQ(down, state.Frames.TickDownBytes);
    EXPECT_EQ(up, state.Frames.TickUpBytes);
    // Taken once: the next take holds only what came since, and addresses already told are not again.
    test::FeedDevice(context, frames[0]);
    EXPECT_EQ(Take(), (std::map<QString, Figures>{{"02:11:22:33:44:01", {1000, 0, {}}}}));
}

TEST_F(DeviceTableTest, KeysByAddressWithoutEthernet)
{
    context.LinkType = DLT_RAW;
    const std::vector<unsigned char> down = test::BuildFrame(DLT_RAW, {test::Payload::IPv4, test::V4("198.51.100.1"), test::V4("192.168.0.7")});
    const std::vector<unsigned char> up = test::BuildFrame(DLT_RAW, {test::Payload::IPv6, test::V6("fd00::7"), test::V6("2001:db8::1")});
    for (const auto *bytes : {&down, &up}) {
        pcap_pkthdr header{};
        header.len = 500;
        header.caplen = std::uint32_t(bytes->size());
        PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, bytes->data());
    }
    EXPECT_EQ(Take(), (std::map<QString, Figures>{{"192.168.0.7", {500, 0, {}}}, {"fd00::7", {0, 500, {}}}}));
}

// A frame of the same device and address as the last of its family only adds its length: a
// take, an address that changes under the same MAC, IPv4 and IPv6 frames of one device in turn,
// and the same address seen on another link type must all still come out as without that.
TEST_F(DeviceTableTest, FramesOfTheLastSideKeepEveryFigure)
{
    const auto raw = [this](const char *source, const char *destination, std::uint32_t length) {
        const std::vector<unsigned char> bytes =
            test::BuildFrame(DLT_RAW, {test::Payload::IPv4, test::V4(source), test::V4(destination)});
        pcap_pkthdr header{};
        header.len = length;
        header.caplen = std::uint32_t(bytes.size());
        context.LinkType = DLT_RAW;
        PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, bytes.data());
        context.LinkType = DLT_EN10MB;
    };
    const std::string remote = "198.51.100.1", remote6 = "2001:db8:1::1";
    struct Step {
        std::vector<DeviceFrame> frames;
        bool rawBefore = false; // a raw IPv4 frame to 192.168.0.10 before (length 9) and after (1)
        std::map<QString, Figures> expected;
    };
    const std::vector<Step> steps = {
        {{{kGateway, kLaptop, remote, "192.168.0.10", 1000},
          {kGateway, kLaptop, remote, "192.168.0.10", 2000},
          {kLaptop, kGateway, "192.168.0.10", remote, 30},
          {kGateway, kLaptop, remote, "192.168.0.11", 400}, // another address of the same MAC
          {kGateway, kLaptop, remote, "192.168.0.10", 5000}},
         false,
         {{kLaptop, {8400, 30, {"192.168.0.10", "192.168.0.11"}}}}},
        // The same side as the last frame before the take: counted, its address not new.
        {{{kGateway, kLaptop, remote, "192.168.0.10", 500}}, false, {{kLaptop, {500, 0, {}}}}},
        {{{kGateway, kLaptop, remote6, "fd00::10", 70},
          {kGateway, kLaptop, remote, "192.168.0.10", 7},
          {kLaptop, kGateway, "fd00::10", remote6, 3},
          {kGateway, kPhone, remote, "192.168.0.10", 11}}, // the laptop's address, now the phone's
         false,
         {{kLaptop, {77, 3, {"fd00::10"}}}, {kPhone, {11, 0, {"192.168.0.10"}}}}},
        // Without Ethernet the address is the device, also right after its MAC's frames.
        {{{kGateway, kLaptop, remote, "192.168.0.10", 20}},
         true,
         {{kLaptop, {20, 0, {}}}, {"192.168.0.10", {10, 0, {}}}}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (steps[i].rawBefore) raw(remote.c_str(), "192.168.0.10", 9);
        for (const DeviceFrame &f : steps[i].frames) test::FeedDevice(context, f);
        if (steps[i].rawBefore) raw(remote.c_str(), "192.168.0.10", 1); // and once more after
        EXPECT_EQ(Take(), steps[i].expected);
    }
}

TEST_F(DeviceTableTest, BeyondItsBoundTheRestShareOneRecord)
{
    char mac[32];
    for (std::size_t i = 0; i < kMaxDevices + 3; ++i) {
        std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", unsigned(i >> 8), unsigned(i & 0xFF));
        test::FeedDevice(context, {kGateway, mac, "198.51.100.1", "192.168.0.10", 10});
    }
    EXPECT_EQ(table.Size(), kMaxDevices);
    const auto got = Take();
    EXPECT_EQ(got.size(), kMaxDevices + 1);
    EXPECT_EQ(got.at("other").Down, 30);
}

TEST(DeviceKeyTest, TextsAndParsing)
{
    const struct {
        const char *text;
        const char *canonical; // nullptr: not a key
    } cases[] = {
        {"02:11:22:33:44:0A", "02:11:22:33:44:0a"},
        {"02-11-22-33-44-0a", "02:11:22:33:44:0a"},
        {"02:11-22:33:44:0a", nullptr},
        {"02:11:22:33:44", nullptr},
        {"192.168.0.5", "192.168.0.5"},
        {"2001:DB8::5", "2001:db8::5"},
        {"other", "other"},
        {"laptop", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto key = DeviceKey::Parse(QString::fromLatin1(c.text));
        ASSERT_EQ(key.has_value(), c.canonical != nullptr);
        if (key) {
            EXPECT_EQ(key->Text(), QString::fromLatin1(c.canonical));
        }
    }
}

} // namespace
} // namespace tarnwick
