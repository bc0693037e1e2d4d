// The once-a-second bucket model: the limit in force by time of day, the smoothing, the recharge,
// the cut-off hysteresis, the derived times, and the counters taken without losing a frame.
#include "monitor/accounting/FapTick.h"
#include "monitor/core/Formats.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>
#include <atomic>
#include <optional>
#include <thread>

using namespace tarnwick;

namespace {

constexpr std::int32_t kOnPeak = 96888422;
constexpr std::int32_t kOffPeak = 267386880;

// Picker values carry the form's design date; the clock carries today's.
double Picker(int h, int m = 0) { return ToDateTimeValue(QDateTime(QDate(2003, 9, 30), QTime(h, m))); }
double Clock(int h, int m = 0, int s = 0) { return ToDateTimeValue(QDateTime(QDate(2024, 5, 1), QTime(h, m, s))); }

struct WindowCase {
    const char *name;
    bool use;
    int startH, endH;
    int h, m, s;
    bool offPeak;
};

TEST(FapTick, LimitInForceFollowsTheOffPeakWindow)
{
    const WindowCase cases[] = {
        {"day window, exact start", true, 2, 8, 2, 0, 0, false},
        {"day window, exact end", true, 2, 8, 8, 0, 0, false},
        {"day window, inside", true, 2, 8, 5, 0, 0, true},
        {"day window, a second after start", true, 2, 8, 2, 0, 1, true},
        {"day window, a second before start", true, 2, 8, 1, 59, 59, false},
        {"night window, before midnight", true, 22, 6, 23, 0, 0, true},
        {"night window, after midnight", true, 22, 6, 1, 0, 0, true},
        {"night window, midday", true, 22, 6, 12, 0, 0, false},
        {"night window, exact start", true, 22, 6, 22, 0, 0, false},
        {"night window, exact end", true, 22, 6, 6, 0, 0, false},
        {"start equal to end", true, 5, 5, 12, 0, 0, false},
        {"start equal to end, at that instant", true, 5, 5, 5, 0, 0, false},
        {"off-peak not used", false, 2, 8, 5, 0, 0, false},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapMaxOnPeak = kOnPeak;
        s.FapMaxOffPeak = kOffPeak;
        s.UseOffPeak = tc.use;
        s.OffPeakStart = Picker(tc.startH);
        s.OffPeakEnd = Picker(tc.endH);
        const TickResult r = FapTick(s, Clock(tc.h, tc.m, tc.s));
        EXPECT_EQ(s.FapMax, tc.offPeak ? kOffPeak : kOnPeak) << tc.name;
        EXPECT_EQ(r.FapMax, s.FapMax) << tc.name;
    }
}

// The window as the next start reads it back from the settings file (15 significant digits),
// with the pickers' date or with none: the exact instants still belong to the on-peak limit.
TEST(FapTick, ExactInstantsStayOnPeakWithTimesReadBackFromTheFile)
{
    const auto stored = [](double value) { return *ParseDecimal(FormatGeneralFloat(value, QLocale::c()), QLocale::c()); };
    const struct {
        double start, end;
        int h, m, s;
        bool offPeak;
    } cases[] = {
        {stored(Picker(2)), stored(Picker(8)), 2, 0, 0, false},
        {stored(Picker(2)), stored(Picker(8)), 8, 0, 0, false},
        {stored(Picker(2)), stored(Picker(8)), 2, 0, 1, true},
        {stored(2.0 / 24), stored(8.0 / 24), 2, 0, 0, false},
        {stored(2.0 / 24), stored(8.0 / 24), 7, 59, 59, true},
        {stored(Picker(22)), stored(Picker(6)), 22, 0, 0, false},
        {stored(Picker(22)), stored(Picker(6)), 6, 0, 0, false},
        {stored(22.0 / 24), stored(6.0 / 24), 22, 0, 0, false},
        {stored(22.0 / 24), stored(6.0 / 24), 6, 0, 0, false},
        {stored(22.0 / 24), stored(6.0 / 24), 23, 59, 59, true},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapMaxOnPeak = kOnPeak;
        s.FapMaxOffPeak = kOffPeak;
        s.UseOffPeak = true;
        s.OffPeakStart = tc.start;
        s.OffPeakEnd = tc.end;
        FapTick(s, Clock(tc.h, tc.m, tc.s));
        EXPECT_EQ(s.FapMax, tc.offPeak ? kOffPeak : kOnPeak) << tc.start << " " << tc.h << ":" << tc.m << ":" << tc.s;
    }
}

TEST(FapTick, OneRechargeStepNeverBelowZero)
{
    const struct {
        std::int32_t fill, recharge, after;
    } cases[] = {
        {3000, 4096, 0},   // below zero is zero
        {10000, 4096, 5904},
        {0, -5, 0},        // an empty bucket skips the step (a negative rate would raise it)
        {10, -5, 15},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapBytes = tc.fill;
        s.FapRecharge = tc.recharge;
        EXPECT_EQ(FapTick(s, Clock(12)).FapBytes, tc.after) << tc.fill << " " << tc.recharge;
        EXPECT_EQ(s.FapBytes, tc.after);
    }
}

TEST(FapTick, CutOffHysteresis)
{
    // 0.75 * 96888422 = 72666316.5: 72666316 is the last fill that ends the cut-off.
    const struct {
        std::int32_t max, fill;
        bool before, after;
    } cases[] = {
        {kOnPeak, kOnPeak - 1000000, false, false},
        {kOnPeak, kOnPeak - 1000000 + 1, false, true},
        {kOnPeak, 80000000, true, true},
        {kOnPeak, 80000000, false, false},
        {kOnPeak, 72666317, true, true},
        {kOnPeak, 72666316, true, false},
        // A limit below the margin: every tick enters, and the same tick leaves below 600000.
        {800000, 0, false, false},
        {800000, 599999, false, false},
        {800000, 600000, false, true},
        {800000, 700000, true, true},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapMaxOnPeak = tc.max;
        s.FapRecharge = 0;
        s.FapBytes = tc.fill;
        s.CutOff = tc.before;
        const TickResult r = FapTick(s, Clock(12));
        EXPECT_EQ(s.CutOff, tc.after) << tc.max << " " << tc.fill << " " << tc.before;
        EXPECT_EQ(r.CutOff, tc.after);
    }
}

TEST(FapTick, SmoothingOfOneBusySecond)
{
    MonitorState s;
    s.Frames.TickDownBytes = 10000;
    s.Frames.TickUpBytes = 1000;
    s.Frames.TickPackets = 12;
    const TickResult r = FapTick(s, Clock(12));
    EXPECT_EQ(r.Frames.TickDownBytes, 10000);
    EXPECT_EQ(r.Frames.TickUpBytes, 1000);
    EXPECT_EQ(r.Frames.TickPackets, 12);
    EXPECT_EQ(s.Frames.TickDownBytes, 0);
    EXPECT_EQ(s.Frames.TickUpBytes, 0);
    EXPECT_EQ(s.Frames.TickPackets, 0);
    EXPECT_EQ(s.Rates.DownSpeedAvg, 10000.0f); // seeded from 0, then blended with itself
    EXPECT_EQ(s.Rates.DownSpeedInstant, 1000);
    EXPECT_EQ(s.Rates.DownRateSmoothed, 1000);
    EXPECT_EQ(r.NetRecharge, 4096 - 1000);
    EXPECT_FLOAT_EQ(s.Rates.UpSpeedAvg, 10.0f);
    EXPECT_FLOAT_EQ(s.Rates.UpSpeedInstant, 109.0f); // 0.9 * the new average + 0.1 * this second
}

TEST(FapTick, QuietSecondsDecayOnlyTheSmoothedRate)
{
    MonitorState s;
    s.Rates.DownRateSmoothed = 9;
    s.Rates.DownSpeedAvg = 1234.5f;
    s.Rates.DownSpeedInstant = 900;
    s.Rates.UpSpeedAvg = 50.25f;
    s.Rates.UpSpeedInstant = 40.5f;
    FapTick(s, Clock(12));
    EXPECT_EQ(s.Rates.DownRateSmoothed, 8);
    for (int i = 0; i < 30; ++i) FapTick(s, Clock(12));
    EXPECT_EQ(s.Rates.DownRateSmoothed, 0);
    EXPECT_EQ(s.Rates.DownSpeedAvg, 1234.5f);
    EXPECT_EQ(s.Rates.DownSpeedInstant, 900);
    EXPECT_EQ(s.Rates.UpSpeedAvg, 50.25f);
    EXPECT_EQ(s.Rates.UpSpeedInstant, 40.5f);
}

TEST(FapTick, TimeToThrottleFloorsTheSignedQuotient)
{
    {   // recovering: 1007 less one step of 7 leaves 1000; floor(900 / 7) = 128
        MonitorState s;
        s.FapBytes = 1007;
        s.FapRecharge = 7;
        s.ThrottleLimit = 100;
        const TickResult r = FapTick(s, Clock(12));
        ASSERT_EQ(r.NetRecharge, 7);
        ASSERT_TRUE(r.TimeToThrottleSeconds);
        EXPECT_EQ(FormatDuration(*r.TimeToThrottleSeconds), QStringLiteral("00:02:08"));
        EXPECT_TRUE(r.Throttled);
        EXPECT_EQ(r.BytesToThrottle, -900);
    }
    {   // filling at 7 bytes/s: floor(-900 / 7) = -129
        MonitorState s;
        s.FapBytes = 100;
        s.FapRecharge = 0;
        s.ThrottleLimit = 1000;
        s.Frames.TickDownBytes = 70;
        const TickResult r = FapTick(s, Clock(12));
        ASSERT_EQ(r.NetRecharge, -7);
        ASSERT_TRUE(r.TimeToThrottleSeconds);
        EXPECT_EQ(FormatDuration(*r.TimeToThrottleSeconds), QStringLiteral("00:02:09"));
        EXPECT_FALSE(r.Throttled);
        EXPECT_FALSE(r.FullRecoverySeconds); // no recharge: never
    }
}

TEST(FapTick, NoRechargeAndNoTrafficGiveNoTimes)
{
    MonitorState s;
    s.FapBytes = 5000;
    s.FapRecharge = 0;
    const TickResult r = FapTick(s, Clock(12));
    EXPECT_EQ(r.NetRecharge, 0);
    EXPECT_FALSE(r.FullRecoverySeconds);
    EXPECT_FALSE(r.TimeToThrottleSeconds);
    EXPECT_FALSE(r.TimeToCutOffSeconds);
}

TEST(FapTick, DerivedFiguresOfAFillingBucket)
{
    MonitorState s;
    s.FapBytes = 50000000 + 4096;
    s.ThrottleLimit = 64592281;
    const TickResult r = FapTick(s, Clock(12));
    EXPECT_EQ(r.FapBytes, 50000000);
    EXPECT_EQ(r.RemainingAllowance, 46888422.0);
    EXPECT_EQ(r.BytesToCutOff, 46888422.0);
    EXPECT_EQ(r.BytesToThrottle, 14592281);
    EXPECT_EQ(r.LevelPercent, 48);
    EXPECT_EQ(r.LevelBarWidth(233), 112);
    EXPECT_EQ(*r.FullRecoverySeconds, 12207); // floor(50000000 / 4096)
    // Recovering below both limits: neither limit will be reached.
    EXPECT_FALSE(r.TimeToThrottleSeconds);
    EXPECT_FALSE(r.TimeToCutOffSeconds);
}

TEST(FapTick, WhileCutOffTheTimesCountToThreeQuarters)
{
    MonitorState plain;
    plain.FapBytes = kOnPeak + 4096;
    plain.CutOff = true;
    const TickResult r = FapTick(plain, Clock(12));
    ASSERT_TRUE(r.CutOff);
    EXPECT_EQ(r.FapBytes, kOnPeak);
    EXPECT_EQ(r.BytesToCutOff, 0.75 * kOnPeak - kOnPeak);
    ASSERT_TRUE(r.TimeToCutOffSeconds);
    EXPECT_EQ(*r.TimeToCutOffSeconds, 5914); // |floor(-24222105.5 / 4096)|
    EXPECT_EQ(r.LevelPercent, 0);
    EXPECT_EQ(r.LevelBarWidth(233), 0);
}

// Not cut off, the time to cut off counts to the limit itself (not to the earlier entry point),
// only while the bucket fills below it, flooring the signed quotient as the time to throttle does.
TEST(FapTick, TimeToCutOffWhileNotCutOff)
{
    const struct {
        const char *name;
        std::int32_t fillAfterTick, recharge, down; // down: this second's bytes, the smoothed rate starts at 0
        std::optional<std::int32_t> seconds;
        const char *shown;
    } cases[] = {
        // net -5904: floor(-46888422 / 5904) = floor(-7941.8) = -7942
        {"filling", 50000000, 4096, 100000, 7942, "02:12:22"},
        // at the entry point, not yet cut off: floor(-1000000 / 7) = -142858
        {"filling at the entry point", kOnPeak - 1000000, 0, 70, 142858, "39:40:58"},
        // a quotient without fraction stays as it is: -1000006 / 7 = -142858
        {"exact quotient", kOnPeak - 1000006, 0, 70, 142858, "39:40:58"},
        {"recovering below the limit", 50000000, 4096, 0, std::nullopt, "-"},
        {"recharge and download in balance", 50000000, 4096, 40960, std::nullopt, "-"},
    };
    for (const auto &tc : cases) {
        MonitorState s;
        s.FapRecharge = tc.recharge;
        s.FapBytes = tc.fillAfterTick + tc.recharge;
        s.Frames.TickDownBytes = tc.down;
        const TickResult r = FapTick(s, Clock(12));
        ASSERT_FALSE(r.CutOff) << tc.name;
        ASSERT_EQ(r.FapBytes, tc.fillAfterTick) << tc.name;
        EXPECT_EQ(r.TimeToCutOffSeconds, tc.seconds) << tc.name;
        EXPECT_EQ(r.TimeToCutOffSeconds ? FormatDuration(*r.TimeToCutOffSeconds) : QStringLiteral("-"),
                  QString::fromLatin1(tc.shown))
            << tc.name;
        EXPECT_EQ(r.BytesToCutOff, double(kOnPeak - tc.fillAfterTick)) << tc.name;
    }
}

// When the off-peak window ends the limit falls under the fill. The tick does not clamp the fill
// to the new limit: the bucket stays overfull (and cut off) and recharges from where it was.
TEST(FapTick, FillAboveALoweredLimitIsKeptWhenTheOffPeakWindowEnds)
{
    MonitorState s;
    s.FapMaxOnPeak = kOnPeak;
    s.FapMaxOffPeak = kOffPeak;
    s.UseOffPeak = true;
    s.OffPeakStart = Picker(2);
    s.OffPeakEnd = Picker(8);
    s.FapBytes = 200000000 + 4096;

    const TickResult inside = FapTick(s, Clock(7, 59, 59));
    EXPECT_EQ(inside.FapMax, kOffPeak);
    EXPECT_EQ(inside.FapBytes, 200000000);
    EXPECT_FALSE(inside.CutOff);

    const TickResult after = FapTick(s, Clock(8, 0, 0));
    EXPECT_EQ(after.FapMax, kOnPeak);
    EXPECT_EQ(after.FapBytes, 200000000 - 4096);
    EXPECT_EQ(s.FapBytes, 200000000 - 4096);
    EXPECT_TRUE(after.CutOff);
    EXPECT_TRUE(after.Throttled);
    EXPECT_EQ(after.RemainingAllowance, double(kOnPeak) - (200000000 - 4096));
    EXPECT_EQ(after.LevelPercent, -107); // floor(-106.4...)
    EXPECT_EQ(after.LevelBarWidth(233), -248);
    EXPECT_EQ(after.BytesToCutOff, 0.75 * kOnPeak - (200000000 - 4096));
    // Recovering at 4096 a second to three quarters of the on-peak limit: floor(-127329587.5 / 4096).
    ASSERT_TRUE(after.TimeToCutOffSeconds);
    EXPECT_EQ(*after.TimeToCutOffSeconds, 31087);
    EXPECT_EQ(*after.FullRecoverySeconds, 48827); // floor(199995904 / 4096)
}

TEST(FapTick, ZeroLimitNeverFails)
{
    MonitorState s;
    s.FapMaxOnPeak = 0;
    s.FapBytes = 0;
    s.Frames.TickDownBytes = 1000;
    const TickResult r = FapTick(s, Clock(12));
    EXPECT_EQ(r.FapMax, 0);
    EXPECT_EQ(r.LevelFraction, 0.0);
    EXPECT_EQ(r.LevelPercent, 0);
    EXPECT_EQ(r.LevelBarWidth(233), 0);
}

TEST(FapTick, AFrameCountedDuringTicksLandsInExactlyOneTick)
{
    MonitorState s;
    constexpr int kFrames = 200000;
    std::atomic<bool> done{false};
    std::thread capture([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::lock_guard lock(s.CounterLock);
            s.Frames.TickDownBytes += 1;
            s.Frames.TickUpBytes += 2;
            s.Frames.TickPackets += 1;
        }
        done = true;
    });
    std::int64_t down = 0, up = 0, packets = 0;
    while (!done.load()) {
        const TickResult r = FapTick(s, Clock(12));
        down += r.Frames.TickDownBytes;
        up += r.Frames.TickUpBytes;
        packets += r.Frames.TickPackets;
    }
    capture.join();
    const TickResult last = FapTick(s, Clock(12));
    EXPECT_EQ(down + last.Frames.TickDownBytes, kFrames);
    EXPECT_EQ(up + last.Frames.TickUpBytes, 2 * kFrames);
    EXPECT_EQ(packets + last.Frames.TickPackets, kFrames);
}

} // namespace
