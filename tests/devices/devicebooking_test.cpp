// The booking of the devices' figures against the totals the tick took: each minute's rows add up
// to its totals whether the devices were counted a moment after the totals (one capture) or on a
// capture of their own (a gateway's LAN side, the totals on its WAN side), where a frame reaches
// one capture a moment before the other and within a minute every device still gets its bytes.
#include "monitor/devices/DeviceRecorder.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

constexpr const char *kLaptop = "02:11:22:33:44:01";
constexpr const char *kPhone = "02:11:22:33:44:02";

struct Tick {
    std::int64_t minute, down, up;
    std::vector<DeviceCounts> counts;
};
using PerMinute = std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;
using PerDevice = std::map<std::pair<std::int64_t, QString>, std::pair<std::int64_t, std::int64_t>>;

// The ticks booked one by one, then the minute in progress: the totals each minute's ticks took,
// the sums of the rows booked to each minute, and each device's down and up in each minute.
struct Booked {
    PerMinute Totals, Sums;
    PerDevice Rows;
};
Booked Book(const std::vector<Tick> &ticks)
{
    Booked b;
    DeviceBooking booking;
    std::vector<DeviceMinute> done;
    std::vector<DeviceSeen> seen;
    for (const Tick &t : ticks) {
        booking.Add(t.minute, t.down, t.up, t.counts, done, seen);
        b.Totals[t.minute].first += t.down;
        b.Totals[t.minute].second += t.up;
    }
    booking.Take(done, seen);
    for (const DeviceMinute &m : done) {
        b.Sums[m.Minute].first += m.Down;
        b.Sums[m.Minute].second += m.Up;
        b.Rows[{m.Minute, m.Key}].first += m.Down;
        b.Rows[{m.Minute, m.Key}].second += m.Up;
    }
    return b;
}

// The tick takes the totals a moment before the devices: what the devices counted after the
// totals were taken is booked with the next tick, so each tick's rows add up to its totals.
TEST(DeviceBookingTest, EachTickBooksExactlyItsTotals)
{
    const DeviceKey a = *DeviceKey::Parse(kLaptop), b = *DeviceKey::Parse(kPhone);
    const Booked booked = Book({
        {0, 1000, 10, {{a, 600, 10, {}}, {b, 400, 0, {}}}}, // exact
        {0, 900, 0, {{a, 600, 0, {}}, {b, 600, 0, {}}}},     // 300 counted after the totals were taken
        {1, 500, 0, {{a, 200, 0, {}}}},                      // the 300 carried first, then 200 of a
        {1, 50, 0, {}},                                      // the totals saw what the table did not
    });
    EXPECT_EQ(booked.Sums, booked.Totals);
    std::map<std::pair<std::int64_t, QString>, std::int64_t> down;
    for (const auto &[where, figures] : booked.Rows) down[where] = figures.first;
    const std::map<std::pair<std::int64_t, QString>, std::int64_t> expected = {
        {{0, "02:11:22:33:44:01"}, 1050}, {{0, "02:11:22:33:44:02"}, 850}, // 900 split 450 / 450 in proportion
        {{1, "02:11:22:33:44:01"}, 350},  {{1, "02:11:22:33:44:02"}, 150}, {{1, "unattributed"}, 50},
    };
    EXPECT_EQ(down, expected);
}

TEST(DeviceBookingLanTest, BytesTheDevicesSawLateInTheMinuteAreGivenBackToThem)
{
    const DeviceKey a = *DeviceKey::Parse(kLaptop), b = *DeviceKey::Parse(kPhone);
    Booked booked = Book({
        {0, 1000, 0, {{a, 600, 0, {}}}},        // b's 400 reached the WAN first
        {0, 0, 300, {{b, 400, 300, {}}}},       // ... and the LAN now; b's upload reached both at once
        {0, 0, 0, {{a, 0, 200, {}}}},           // a's upload the LAN saw first
        {0, 200, 200, {{a, 200, 0, {}}}},       // ... the WAN now, with a download of a's on both
        {1, 500, 0, {}},                        // the next minute: the LAN never saw these
        {2, 0, 0, {{a, 500, 0, {}}}},           // nor does this minute's total hold them
    });
    booked.Totals.erase(2);
    EXPECT_EQ(booked.Sums, booked.Totals);
    const PerDevice expected = {
        {{0, a.Text()}, {800, 200}},
        {{0, b.Text()}, {400, 300}},
        {{1, QStringLiteral("unattributed")}, {500, 0}},
    };
    EXPECT_EQ(booked.Rows, expected);
}

} // namespace
} // namespace tarnwick
