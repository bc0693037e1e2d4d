// The recharge credited for the time the program was not running, and the two counter resets.
#include "monitor/accounting/Credit.h"
#include "monitor/accounting/FapTick.h"
#include "monitor/core/Formats.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

using namespace tarnwick;

namespace {

// Times fall on one fixed date and come back as a double counting days, so subtracting 7 means a
// week earlier. The milliseconds exist for the case that needs a fraction of a second.
double Clock(int h, int m = 0, int s = 0, int ms = 0)
{
    return ToDateTimeValue(QDateTime(QDate(2024, 5, 1), QTime(h, m, s, ms)));
}

TEST(CreditSinceLastUse, SixtyFourBitCreditNeverBelowZero)
{
    const double now = Clock(12);
    // The credit is whole elapsed seconds times the recharge rate, taken off the fill: 600 s at 1
    // turns 700 into 100. Seven days at 4096 is 604800 * 4096 = 2477260800, more than a 32-bit
    // integer holds, so the product has to be formed in 64 bits before the result is clamped to
    // 0..2147483647.
    const struct {
        const char *name;
        double lastShut;
        std::int32_t recharge, fill, after;
    } cases[] = {
        {"600 s ago", Clock(11, 50), 1, 700, 100},
        {"7 days ago: beyond 32 bits", now - 7, 4096, 96888422, 0},
        {"2.5 s ago counts 2 s", Clock(11, 59, 57, 500), 1, 10, 8},
        {"clock set back: absolute difference", Clock(12, 10), 1, 700, 100},
        {"more credit than fill", Clock(11, 50), 4096, 700, 0},
        {"negative rate raises the fill", Clock(11, 50), -1, 700, 1300},
        {"negative rate saturates", now - 7, -4096, 0, 2147483647},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapRecharge = tc.recharge;
        s.FapBytes = tc.fill;
        EXPECT_TRUE(CreditSinceLastUse(s, tc.lastShut, now)) << tc.name;
        EXPECT_EQ(s.FapBytes, tc.after) << tc.name;
    }
}

TEST(CreditSinceLastUse, UnknownLastUseChangesNothing)
{
    MonitorState s;
    s.FapBytes = 700;
    // A last use of -1.0 stands for unknown: the call returns false and leaves the fill as it was.
    EXPECT_FALSE(CreditSinceLastUse(s, -1.0, Clock(12)));
    EXPECT_EQ(s.FapBytes, 700);
    EXPECT_STREQ(kLastUseUnknownTitle, "Tarnwick can not determine the last time it was used");
    EXPECT_NE(std::string(kLastUseUnknownText).find("If this is the first time you use Tarnwick, just ignore"),
              std::string::npos);
}

constexpr std::int32_t kDefaultFill = 96000000; // above the cut-off entry

// The counters get nonzero values that differ from one another, so one that a reset skips or mixes
// up shows in the comparison.
void FillCounters(MonitorState &s)
{
    s.Frames = {.TickDownBytes = 2, .TickUpBytes = 3, .TickFapBytes = 1, .TickPackets = 8};
    s.Totals = {.TotalDown = 13, .TotalUp = 12345, .PacketsSent = 6, .PacketsReceived = 7, .AvgPacketSize = 9.5f};
    s.Rates = {.DownSpeedAvg = 1.5f, .DownSpeedInstant = 4, .UpSpeedAvg = 10.5f, .UpSpeedInstant = 11.5f,
               .DownRateSmoothed = 12, .UpRateSmoothed = 14};
    s.PrevFapBytes = 5;
    s.CaptureDroppedFrames = 15;
    s.FapBytes = kDefaultFill;
    s.CutOff = true;
}

// The fill and the cut-off flag are left to the callers, because the two resets treat them
// differently.
void ExpectCountersZero(const MonitorState &s)
{
    EXPECT_EQ(s.Frames, FrameCounters{});
    EXPECT_EQ(s.Rates, SmoothedRates{});
    EXPECT_EQ(s.PrevFapBytes, 0);
    // The upload total and the frames the capture lost are never touched by either reset.
    EXPECT_EQ(s.Totals, (FrameTotals{.TotalUp = 12345}));
    EXPECT_EQ(s.CaptureDroppedFrames, 15);
}

TEST(Resets, InterfaceCountersLeaveTheBucketAlone)
{
    MonitorState s;
    FillCounters(s);
    ResetInterfaceCounters(s);
    ExpectCountersZero(s);
    EXPECT_EQ(s.FapBytes, kDefaultFill);
    EXPECT_TRUE(s.CutOff);
}

TEST(Resets, FapLevelEmptiesTheBucketAndEndsTheCutOff)
{
    MonitorState s;
    FillCounters(s);
    ResetFapLevel(s);
    ExpectCountersZero(s);
    EXPECT_EQ(s.FapBytes, 0);
    EXPECT_FALSE(s.CutOff);
    // A tick recomputes the cut-off from the fill, so clearing the flag alone would not last:
    // 96000000 less one recharge of 4096 is 95995904, still above the entry point of 95888422.
    const TickResult r = FapTick(s, Clock(12));
    EXPECT_FALSE(r.CutOff);
    // With the smoothed rates cleared, no traffic is set against the recharge.
    EXPECT_EQ(r.NetRecharge, s.FapRecharge);
    EXPECT_FALSE(r.TimeToCutOffSeconds);
}

} // namespace
