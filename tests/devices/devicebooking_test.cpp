// The booking when the devices are counted on a capture of their own (a gateway's LAN side, the
// totals on its WAN side): a frame reaches one capture a moment before the other, and within a
// minute every device still gets exactly its bytes, the rows adding up to the totals.
#include "monitor/devices/DeviceRecorder.h"

#include <gtest/gtest.h>

#include <map>

namespace tarnwick {
namespace {

TEST(DeviceBookingLanTest, BytesTheDevicesSawLateInTheMinuteAreGivenBackToThem)
{
    const DeviceKey a = *DeviceKey::Parse(QStringLiteral("02:11:22:33:44:01"));
    const DeviceKey b = *DeviceKey::Parse(QStringLiteral("02:11:22:33:44:02"));
    struct Tick {
        std::int64_t minute, down, up;
        std::vector<DeviceCounts> counts;
    };
    const std::vector<Tick> ticks = {
        {0, 1000, 0, {{a, 600, 0, {}}}},        // b's 400 reached the WAN first
        {0, 0, 300, {{b, 400, 300, {}}}},       // ... and the LAN now; b's upload reached both at once
        {0, 0, 0, {{a, 0, 200, {}}}},           // a's upload the LAN saw first
        {0, 200, 200, {{a, 200, 0, {}}}},       // ... the WAN now, with a download of a's on both
        {1, 500, 0, {}},                        // the next minute: the LAN never saw these
        {2, 0, 0, {{a, 500, 0, {}}}},           // nor does this minute's total hold them
    };
    DeviceBooking booking;
    std::vector<DeviceMinute> done;
    std::vector<DeviceSeen> seen;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> totals;
    for (const Tick &t : ticks) {
        booking.Add(t.minute, t.down, t.up, t.counts, done, seen);
        totals[t.minute].first += t.down;
        totals[t.minute].second += t.up;
    }
    booking.Take(done, seen);
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sums;
    std::map<std::pair<std::int64_t, QString>, std::pair<std::int64_t, std::int64_t>> rows;
    for (const DeviceMinute &m : done) {
        sums[m.Minute].first += m.Down;
        sums[m.Minute].second += m.Up;
        rows[{m.Minute, m.Key}] = {m.Down, m.Up};
    }
    totals.erase(2);
    EXPECT_EQ(sums, totals);
    const std::map<std::pair<std::int64_t, QString>, std::pair<std::int64_t, std::int64_t>> expected = {
        {{0, a.Text()}, {800, 200}},
        {{0, b.Text()}, {400, 300}},
        {{1, QStringLiteral("unattributed")}, {500, 0}},
    };
    EXPECT_EQ(rows, expected);
}

} // namespace
} // namespace tarnwick
