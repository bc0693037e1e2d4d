// The settings writes of one acceptance of the options dialog, with a typical file (8 LAN and 8
// excluded addresses) and with 1000 LAN entries, beside the same keys written one at a time,
// each write a whole replacement of the file on disk (the way every key was once saved). Each
// round rewrites a file that already holds the keys, as every acceptance after the first does.
// Wall-clock time: the work is the file system's (write, sync, rename).
#include "monitor/core/Core.h"
#include "monitor/core/Settings.h"
#include "platform/IniFile.h"

#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

using namespace tarnwick;

namespace {

void Fill(MonitorState &state, int lanEntries)
{
    QStringList lan;
    for (int i = 0; i < lanEntries; ++i) lan << QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256);
    state.SetLanIps(lan);
    QStringList ignored;
    for (int i = 0; i < 8; ++i) ignored << QStringLiteral("198.51.100.%1").arg(i);
    state.SetIgnoredIps(ignored);
    state.AdapterIndex = 1;
}

AcceptedChoices Choices()
{
    AcceptedChoices choices;
    choices.AdapterName = QStringLiteral("enp3s0");
    return choices;
}

void BM_Acceptance(benchmark::State &st)
{
    QTemporaryDir dir;
    const QString path = dir.path() + QLatin1Char('/');
    MonitorState state;
    Fill(state, static_cast<int>(st.range(0)));
    const AcceptedChoices choices = Choices();
    WriteAcceptedSettings(state, choices, nullptr, path, QLocale::c());
    for (auto _ : st) WriteAcceptedSettings(state, choices, nullptr, path, QLocale::c());
}
BENCHMARK(BM_Acceptance)->Arg(8)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same keys in the same order, each saved on its own.
void WriteKeyByKey(const MonitorState &state, const QString &file)
{
    IniFile ini(file);
    const QString sys = QStringLiteral("System");
    const auto i = [&](const QString &section, const char *key, int v) { ini.WriteInteger(section, QString::fromLatin1(key), v); };
    i(sys, "autoaxis", state.AutoAxis);
    i(sys, "histlenght", state.HistLength);
    i(sys, "OnTop", state.OnTop);
    i(sys, "AutoStart", state.AutoStart);
    i(sys, "useop", state.UseOffPeak);
    ini.WriteString(QStringLiteral("Ping"), QStringLiteral("url"), state.PingHost);
    i(QStringLiteral("Ping"), "timeout", state.PingTimeout);
    i(QStringLiteral("Ping"), "ttl", state.PingTtl);
    i(QStringLiteral("Ping"), "size", state.PingSize);
    i(QStringLiteral("Alpha"), "alpha", 255);
    i(sys, "sm", 0);
    i(sys, "use192", 1);
    i(sys, "tsht", state.ThrottleLimit);
    i(sys, "faprecharge", state.FapRecharge);
    i(sys, "fapmaxonp", state.FapMaxOnPeak);
    i(sys, "fapmaxoffp", state.FapMaxOffPeak);
    i(sys, "adapter", state.AdapterIndex);
    ini.WriteString(sys, QStringLiteral("adaptername"), QStringLiteral("enp3s0"));
    i(sys, "lanIPCount", static_cast<int>(state.LanIps.size()));
    i(sys, "ignIPCount", static_cast<int>(state.IgnoredIps.size()));
    for (int n = 0; n < state.LanIps.size(); ++n) ini.WriteString(QStringLiteral("LANIPS"), QStringLiteral("IP%1").arg(n), state.LanIps[n]);
    for (int n = 0; n < state.IgnoredIps.size(); ++n)
        ini.WriteString(QStringLiteral("IGNIPS"), QStringLiteral("IP%1").arg(n), state.IgnoredIps[n]);
    i(sys, "ShowOptions", 1);
    i(sys, "plan", -1);
    i(QStringLiteral("Tray"), "type", 1);
    ini.WriteString(sys, QStringLiteral("opst"), QStringLiteral("0"));
    ini.WriteString(sys, QStringLiteral("opet"), QStringLiteral("0"));
}

void BM_KeyByKey(benchmark::State &st)
{
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/tarnwick.ini");
    MonitorState state;
    Fill(state, static_cast<int>(st.range(0)));
    WriteAcceptedSettings(state, Choices(), nullptr, dir.path() + QLatin1Char('/'), QLocale::c());
    for (auto _ : st) WriteKeyByKey(state, file);
}
// With 1000 entries one round takes seconds: a single round says enough.
BENCHMARK(BM_KeyByKey)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyByKey)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
