// Replay on the capture's own clock: which frames each tick sees, early stop, empty, missing,
// foreign and truncated files.
#include "monitor/capture/Replay.h"
#include "monitor/core/Core.h"
#include "support/CaptureFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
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
            Seen.push_back({k, unixSeconds, state_.TickDownBytes});
            state_.TickDownBytes = 0;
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
        std::int32_t DownBytes;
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
    EXPECT_EQ(Read(state_).TotalDown, 300); // nothing stamped after t0 + 2 was counted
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
    EXPECT_EQ(Read(state_).TotalDown, 300);
}

} // namespace
} // namespace tarnwick::test
