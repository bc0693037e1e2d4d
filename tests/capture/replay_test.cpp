// Replay on the capture's own clock: which frames each tick sees, early stop, empty, missing,
// foreign and truncated files.
#include "monitor/capture/Replay.h"
#include "monitor/core/Core.h"
#include "support/CaptureFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <pcap/pcap.h>

namespace tarnwick::test {
namespace {

constexpr std::int64_t T0 = 1700000000LL * 1000000; // microseconds

class ReplayOnClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        SetProgramDirectory(dir_.path());
        state_.UseAll192 = false;
        state_.FapMax = INT32_MAX;
        state_.SetLanIps({"192.168.0.5"});
    }
    void TearDown() override { SetProgramDirectory(QString()); }

    QString Path(const char *name) const { return dir_.filePath(QString::fromLatin1(name)); }

    // Runs the replay, taking and zeroing the download counter at each tick as the tick does.
    ReplayOutcome Run(const QString &path, int stopAfterTick = -1)
    {
        return ReplayOnCaptureClock(path, state_, [&](int k, double unixSeconds) {
            std::lock_guard lock(state_.CounterLock);
            Seen.push_back({k, unixSeconds, state_.Frames.TickDownBytes});
            state_.Frames.TickDownBytes = 0;
            return k != stopAfterTick;
        });
    }

    TestFrame Download(std::int64_t offsetMicros, std::uint32_t length) const
    {
        TestFrame f{Ip("203.0.113.7"), Ip("192.168.0.5"), length};
        f.StampMicros = T0 + offsetMicros;
        return f;
    }

    struct TickSeen {
        int K;
        double UnixSeconds;
        std::int64_t DownBytes;
    };
    std::vector<TickSeen> Seen;
    MonitorState state_;
    QTemporaryDir dir_;
};

// Distinct lengths show which frames each tick saw. A frame stamped exactly t0 + k belongs to
// tick k + 1; a quiet stretch still gets its ticks; one tick follows the last frame.
TEST_F(ReplayOnClock, EachTickSeesExactlyTheFramesStampedBeforeIt)
{
    const QString path = Path("clock.pcap");
    WritePcap(path, {Download(0, 100), Download(500000, 200), Download(999999, 400), Download(1000000, 800),
                     Download(2999999, 1600), Download(5200000, 3200)});
    const ReplayOutcome outcome = Run(path);
    ASSERT_TRUE(outcome.Ok) << outcome.Error.toStdString();
    EXPECT_EQ(outcome.Ticks, 7);

    const std::vector<std::int32_t> expected{0, 700, 800, 1600, 0, 0, 3200};
    ASSERT_EQ(Seen.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(Seen[k].K, int(k));
        EXPECT_EQ(Seen[k].DownBytes, expected[k]) << "tick " << k;
        EXPECT_DOUBLE_EQ(Seen[k].UnixSeconds, 1700000000.0 + double(k));
    }
}

TEST_F(ReplayOnClock, ATickThatSaysStopEndsTheRunAtOnce)
{
    const QString path = Path("stop.pcap");
    WritePcap(path, {Download(0, 100), Download(1500000, 200), Download(2500000, 400), Download(3500000, 800)});
    const ReplayOutcome outcome = Run(path, 2);
    ASSERT_TRUE(outcome.Ok);
    EXPECT_EQ(outcome.Ticks, 3);
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Read(state_).Totals.TotalDown, 300); // nothing stamped after t0 + 2 was counted
}

TEST_F(ReplayOnClock, AnEmptyFileRunsTickZeroOnly)
{
    const QString path = Path("empty.pcap");
    WritePcap(path, {});
    const ReplayOutcome outcome = Run(path);
    ASSERT_TRUE(outcome.Ok);
    EXPECT_EQ(outcome.Ticks, 1);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].K, 0);
}

TEST_F(ReplayOnClock, AFileThatCannotBeOpenedRunsNoTickAndNamesTheFile)
{
    QFile foreign(Path("notes.txt"));
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.write("this is not a capture file, it only has some text in it\n");
    foreign.close();
    for (const QString &path : {Path("missing.pcap"), Path("notes.txt")}) {
        const ReplayOutcome outcome = Run(path);
        EXPECT_FALSE(outcome.Ok);
        EXPECT_TRUE(outcome.Error.contains(path)) << outcome.Error.toStdString();
        EXPECT_FALSE(outcome.Error.contains(QLatin1Char('\n')));
        EXPECT_EQ(outcome.Ticks, 0);
    }
    EXPECT_TRUE(Seen.empty());
}

TEST_F(ReplayOnClock, ATruncatedFileCountsWhatIsWholeThenReportsTheBreak)
{
    const QString path = Path("cut.pcap");
    WritePcap(path, {Download(0, 100), Download(1500000, 200), Download(2500000, 400)});
    QFile file(path);
    ASSERT_TRUE(file.resize(file.size() - 10));
    const ReplayOutcome outcome = Run(path);
    EXPECT_FALSE(outcome.Ok);
    EXPECT_TRUE(outcome.Error.contains(path)) << outcome.Error.toStdString();
    EXPECT_EQ(outcome.Ticks, 3); // ticks 0 and 1, then the one after the last whole frame
    EXPECT_EQ(Read(state_).Totals.TotalDown, 300);
}

// Seconds passed over are numbered as if they had run, only ticks without a frame are offered,
// and every frame still lands in the tick it belongs to.
TEST_F(ReplayOnClock, PassedOverTicksKeepTheNumberingAndTheFrames)
{
    const QString path = Path("gap.pcap");
    // Frames belong to ticks 1, 1, 7 and 8 (stamped at t0 + 6.5 s and exactly t0 + 7 s). Tick 1
    // holds frames, so the first question comes before tick 2.
    WritePcap(path, {Download(0, 100), Download(300000, 200), Download(6500000, 400), Download(7000000, 800)});
    struct Case {
        const char *name;
        long long answer; // how many ticks the caller passes over when asked (more is cut)
        std::vector<int> ran;
        std::vector<std::pair<int, int>> asked; // (k, until)
    };
    const Case cases[] = {
        {"none", 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {{2, 7}, {3, 7}, {4, 7}, {5, 7}}},
        {"two at a time", 2, {0, 1, 4, 7, 8}, {{2, 7}, {4, 7}, {5, 7}}},
        {"all offered", 1000, {0, 1, 7, 8}, {{2, 7}}},
    };
    for (const Case &c : cases) {
        Seen.clear();
        MonitorState state;
        state.UseAll192 = false;
        state.FapMax = INT32_MAX;
        state.SetLanIps({"192.168.0.5"});
        std::vector<std::pair<int, int>> asked;
        const long long answer = c.answer;
        const ReplayOutcome outcome = ReplayOnCaptureClock(
            path, state,
            [&](int k, double unixSeconds) {
                std::lock_guard lock(state.CounterLock);
                Seen.push_back({k, unixSeconds, state.Frames.TickDownBytes});
                state.Frames.TickDownBytes = 0;
                return true;
            },
            [&](int k, double unixSeconds, int until) {
                EXPECT_DOUBLE_EQ(unixSeconds, 1700000000.0 + k) << c.name;
                asked.push_back({k, until});
                // Every other question is answered, so both answers meet in one run.
                return asked.size() % 2 == 1 || c.answer == 0 ? answer : 0;
            });
        ASSERT_TRUE(outcome.Ok) << c.name;
        EXPECT_EQ(outcome.Ticks, 9) << c.name;
        std::vector<int> ran;
        std::int32_t counted = 0;
        for (const TickSeen &t : Seen) {
            ran.push_back(t.K);
            counted += t.DownBytes;
            const std::map<int, std::int32_t> framesOf{{1, 300}, {7, 400}, {8, 800}};
            if (framesOf.count(t.K)) {
                EXPECT_EQ(t.DownBytes, framesOf.at(t.K)) << c.name << " tick " << t.K;
            }
        }
        EXPECT_EQ(ran, c.ran) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_EQ(counted, 1500) << c.name;
    }
}

} // namespace
} // namespace tarnwick::test
