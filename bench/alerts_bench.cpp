// The per-device alert rules beside the tick's own rules: every 5 seconds the devices' figures go
// through them on the user-interface thread, so a full device table must stay cheap. Compare the
// ratios of one run; absolute times differ between machines.
#include "monitor/alerts/AlertRules.h"
#include "monitor/core/Formats.h"

#include <benchmark/benchmark.h>

#include <QDateTime>

using namespace tarnwick;

namespace {

constexpr std::int64_t GB = 1000000000;

LiveDevices FullTable(std::int64_t dayBytes)
{
    LiveDevices l;
    l.UnixTime = double(QDateTime(QDate(2027, 1, 4), QTime(12, 0)).toSecsSinceEpoch());
    for (int i = 0; i < 1024; ++i) {
        LiveDevice d;
        d.Key = d.Mac = QStringLiteral("02:00:00:00:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        d.Name = QStringLiteral("device %1").arg(i);
        d.DayDown = dayBytes;
        d.CycleCounted = dayBytes;
        l.Devices.push_back(d);
    }
    for (const char *key : {"other", "unattributed"}) {
        LiveDevice d;
        d.Key = QLatin1String(key);
        d.DayDown = dayBytes;
        l.Devices.push_back(d);
    }
    return l;
}

TickResult AllowanceTick()
{
    TickResult r;
    r.Now = ToDateTimeValue(QDateTime(QDate(2027, 1, 4), QTime(12, 0)));
    AllowanceFigures f;
    f.CycleStart = ToDateTimeValue(QDateTime(QDate(2027, 1, 1), QTime(0, 0)));
    f.Allowance = 100 * GB;
    r.Allowance = f;
    return r;
}

AlertRules Rules()
{
    AlertSettings s;
    s.DeviceDayGb = 5;
    s.DeviceCyclePercent = 5;
    AlertRules rules(s);
    rules.Evaluate(AllowanceTick());
    return rules;
}

// The tick's own rules on a quiet allowance tick: the yardstick.
void BM_TickRules(benchmark::State &st)
{
    AlertRules rules = Rules();
    const TickResult r = AllowanceTick();
    for (auto _ : st) benchmark::DoNotOptimize(rules.Evaluate(r));
}
BENCHMARK(BM_TickRules);

// 1026 devices, none near a threshold: the usual case.
void BM_DevicesBelow(benchmark::State &st)
{
    AlertRules rules = Rules();
    const LiveDevices l = FullTable(GB);
    for (auto _ : st) benchmark::DoNotOptimize(rules.EvaluateDevices(l));
}
BENCHMARK(BM_DevicesBelow);

// 1026 devices, every one past both thresholds and announced already: each is looked up in the
// day's and the cycle's memory.
void BM_DevicesAllAnnounced(benchmark::State &st)
{
    AlertRules rules = Rules();
    const LiveDevices l = FullTable(50 * GB);
    rules.EvaluateDevices(l);
    for (auto _ : st) benchmark::DoNotOptimize(rules.EvaluateDevices(l));
}
BENCHMARK(BM_DevicesAllAnnounced);

} // namespace

BENCHMARK_MAIN();
