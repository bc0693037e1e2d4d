// The engine: one tick sequence whichever way a fast replay is driven (on the calling thread, as
// the terminal does, or on the capture thread handing each tick to the event loop, as the
// desktop does), and a wall clock that is set while running is seen against the monotonic one.
#include "monitor/engine/MonitorEngine.h"

#include "monitor/capture/SniffThread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <pcap/pcap.h>

#include <cstring>
#include <vector>

namespace tarnwick {
namespace {

QCoreApplication &App()
{
    static int argc = 1;
    static char name[] = "monitorengine_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

struct Frame {
    double At;       // seconds after the first frame
    int Length;      // on the wire
    bool Download;   // to the house (else from it)
};

// Ethernet and IPv4 headers only; the wire length says how much traffic each frame stands for.
void WriteCapture(const QString &path, const std::vector<Frame> &frames)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(dumper, nullptr);
    const long t0 = 1790000000; // 2026-09-21
    for (const Frame &f : frames) {
        unsigned char bytes[34] = {};
        bytes[12] = 0x08;
        bytes[14] = 0x45;
        bytes[16] = static_cast<unsigned char>((f.Length - 14) >> 8);
        bytes[17] = static_cast<unsigned char>((f.Length - 14) & 0xff);
        bytes[22] = 64;
        bytes[23] = 6;
        const unsigned char outside[4] = {203, 0, 113, 5};
        const unsigned char house[4] = {192, 168, 1, 10};
        std::memcpy(bytes + 26, f.Download ? outside : house, 4);
        std::memcpy(bytes + 30, f.Download ? house : outside, 4);
        pcap_pkthdr h{};
        h.ts.tv_sec = t0 + static_cast<long>(f.At);
        h.ts.tv_usec = static_cast<long>((f.At - static_cast<long>(f.At)) * 1e6);
        h.caplen = sizeof bytes;
        h.len = static_cast<bpf_u_int32>(f.Length);
        pcap_dump(reinterpret_cast<unsigned char *>(dumper), &h, bytes);
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

// What a listener sees of a tick: the figures that must agree.
struct Seen {
    double Now;
    std::int64_t Down, Up, Packets, Fap;
    std::int32_t FapBytes, Prev;
    std::int64_t TotalDown;
    bool operator==(const Seen &) const = default;
};

void Record(MonitorEngine &engine, std::vector<Seen> &seen)
{
    QObject::connect(&engine.Bus(), &TickBus::Ticked, &engine, [&seen](const TickResult &r) {
        seen.push_back({r.Now, r.Frames.TickDownBytes, r.Frames.TickUpBytes, r.Frames.TickPackets, r.Frames.TickFapBytes,
                        r.FapBytes, r.PrevFapBytes, r.Totals.TotalDown});
    });
}

EngineOptions FastReplayOf(const QString &path)
{
    EngineOptions o;
    o.ReplayFile = path;
    o.Fast = true;
    o.SavesLevel = false;
    return o;
}

void Configure(MonitorState &s)
{
    s.FapRecharge = 100;
    s.FapMaxOnPeak = s.FapMax = 1000000000;
    s.ThrottleLimit = 900000000;
}

TEST(MonitorEngine, AFastReplayTicksTheSameOnTheCallingThreadAndHandedToTheEventLoop)
{
    App();
    QTemporaryDir dir;
    const QString path = dir.filePath("replay.pcap");
    // Busy seconds, a quiet stretch long enough to be passed over, a second of more than 2 GiB.
    std::vector<Frame> frames;
    for (int i = 0; i < 5; ++i) frames.push_back({i * 0.5, 1500, true});
    frames.push_back({2.2, 60, false});
    for (int i = 0; i < 3; ++i) frames.push_back({600.0 + i * 0.1, 1000000000, true});
    frames.push_back({605.0, 400, true});
    WriteCapture(path, frames);

    std::vector<Seen> calling, handed;
    std::vector<std::pair<long long, long long>> passedCalling, passedHanded;
    {
        MonitorEngine engine(FastReplayOf(path));
        Configure(engine.State());
        Record(engine, calling);
        QObject::connect(&engine, &MonitorEngine::TicksPassedOver, &engine,
                         [&](long long a, long long b) { passedCalling.emplace_back(a, b); });
        const ReplayOutcome outcome = engine.RunFastReplay([] { return true; });
        ASSERT_TRUE(outcome.Ok) << outcome.Error.toStdString();
        EXPECT_EQ(engine.TickCount(), outcome.Ticks);
    }
    {
        MonitorEngine engine(FastReplayOf(path));
        Configure(engine.State());
        Record(engine, handed);
        QObject::connect(&engine, &MonitorEngine::TicksPassedOver, &engine,
                         [&](long long a, long long b) { passedHanded.emplace_back(a, b); });
        QSignalSpy ended(&engine, &MonitorEngine::ReplayEnded);
        engine.StartReplayThread();
        QDeadlineTimer deadline(60000); // only stops a hung test
        while (ended.isEmpty() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_EQ(ended.size(), 1);
        EXPECT_TRUE(ended.at(0).at(0).toBool()) << ended.at(0).at(1).toString().toStdString();
    }
    ASSERT_FALSE(calling.empty());
    EXPECT_TRUE(calling == handed);
    EXPECT_EQ(passedCalling, passedHanded);
    EXPECT_FALSE(passedCalling.empty()); // the quiet stretch was passed over
    // 64-bit per-tick figures: the busy second's 3 GB are counted whole, not stuck at 2 GiB.
    std::int64_t most = 0;
    for (const Seen &s : calling) most = std::max(most, s.Down);
    EXPECT_EQ(most, 3000000000LL);
    EXPECT_EQ(calling.back().TotalDown, 5 * 1500 + 3000000000LL + 400);
}

TEST(MonitorEngine, AWallClockSetWhileRunningIsSaidAndNotTakenForTime)
{
    App();
    struct Case {
        const char *name;
        double wallSeconds; // how far the wall clock moves between the two ticks
        std::int64_t monotonicMs;
        bool jump;
    };
    const Case cases[] = {
        {"one second", 1.0, 1000, false},
        {"a late tick", 30.0, 30000, false},
        {"drift under a minute", 50.0, 1000, false},
        {"NTP after a boot in 1970", 56.0 * 365 * 86400, 1000, true},
        {"set back an hour", -3600.0, 1000, true},
        {"an hour asleep (suspended)", 3600.0, 3600000, false},
    };
    for (const Case &c : cases) {
        MonitorState state;
        EngineOptions o;
        o.SavesLevel = false;
        MonitorEngine engine(state, o);
        double wall = 45000.5;
        std::int64_t mono = 1000000;
        engine.SetClock([&] { return wall; });
        engine.SetMonotonicClock([&] { return mono; });
        QStringList said;
        engine.SetReporter([&](const QString &text) { said << text; });
        QSignalSpy jumped(&engine, &MonitorEngine::ClockJumped);
        engine.Tick();
        wall += c.wallSeconds / 86400.0;
        mono += c.monotonicMs;
        const TickResult r = engine.Tick();
        EXPECT_EQ(jumped.size(), c.jump ? 1 : 0) << c.name;
        EXPECT_EQ(said.size(), c.jump ? 1 : 0) << c.name;
        if (c.jump) {
            EXPECT_NEAR(jumped.at(0).at(0).toDouble(), c.wallSeconds - c.monotonicMs / 1000.0, 1.0) << c.name;
            EXPECT_TRUE(said.at(0).startsWith(c.wallSeconds > 0 ? "the clock was set forward" : "the clock was set back"))
                << said.at(0).toStdString();
        }
        EXPECT_EQ(r.Now, wall) << c.name;
    }
}

} // namespace
} // namespace tarnwick
