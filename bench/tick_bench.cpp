// The cost of one once-a-second tick of the bucket model, quiet and with traffic, beside the
// floor of its three lock sections (uncontended lock and unlock pairs) and beside one tick while
// a second thread counts frames under the same lock, as the capture thread does.
#include "monitor/accounting/FapTick.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace tarnwick;

namespace {

constexpr double kNoon = 45413.5;

void BM_LockFloor(benchmark::State &st)
{
    std::mutex m;
    int x = 0;
    for (auto _ : st) {
        for (int i = 0; i < 3; ++i) {
            std::lock_guard lock(m);
            benchmark::DoNotOptimize(++x);
        }
    }
}
BENCHMARK(BM_LockFloor);

void BM_FapTickQuiet(benchmark::State &st)
{
    MonitorState s;
    s.FapBytes = 50000000;
    s.FapRecharge = 0;
    for (auto _ : st) benchmark::DoNotOptimize(FapTick(s, kNoon));
}
BENCHMARK(BM_FapTickQuiet);

void BM_FapTickTraffic(benchmark::State &st)
{
    MonitorState s;
    s.UseOffPeak = true;
    s.OffPeakStart = 37894.9;
    s.OffPeakEnd = 37894.25;
    std::int32_t n = 0;
    for (auto _ : st) {
        {
            std::lock_guard lock(s.CounterLock);
            s.Frames.TickDownBytes = 30000 + (n & 1023);
            s.Frames.TickUpBytes = 2000;
            s.Frames.TickPackets = 25;
            s.FapBytes = 60000000 + (n & 0xFFFFF);
        }
        ++n;
        benchmark::DoNotOptimize(FapTick(s, kNoon));
    }
}
BENCHMARK(BM_FapTickTraffic);

// The capture thread holds the same lock for every counted frame; the tick waits for it.
void BM_FapTickBesideCapture(benchmark::State &st)
{
    MonitorState s;
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::lock_guard lock(s.CounterLock);
            s.Frames.TickDownBytes += 1500;
            s.Frames.TickPackets += 1;
            if (s.FapBytes < s.FapMax) s.FapBytes += 1;
        }
    });
    for (auto _ : st) benchmark::DoNotOptimize(FapTick(s, kNoon));
    stop = true;
    capture.join();
}
BENCHMARK(BM_FapTickBesideCapture)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
