// Both viewers of a service (`tarnwick --headless --source` and `tarnwick-desktop --source`, the
// real programs, the desktop on the offscreen platform) against a server on 127.0.0.1 that floods
// status events: as fast as the viewer reads them, or 10,000 a second. For each run: the events
// the viewer took a second, its resident memory (at its highest, and how far it grew after the
// first second), and how long SIGTERM took to end it. TARNWICK_VIEWER_BENCH_SECONDS sets the
// length of a run (default 20 s).
#include "support/EventServer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

int RunSeconds()
{
    const char *text = std::getenv("TARNWICK_VIEWER_BENCH_SECONDS");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 20;
}

// Starts `program` with `args`, its outputs thrown away, in the environment given.
pid_t Spawn(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for `pid` to end, at most `ms`; true when it ended.
bool WaitEnded(pid_t pid, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// args: 0 the terminal viewer, 1 the desktop; events a second, 0 as fast as the viewer reads.
void BM_ViewerFlooded(benchmark::State &state)
{
    const bool desktop = state.range(0) == 1;
    const int perSecond = static_cast<int>(state.range(1));
    const QByteArray event = StatusEvent(40);
    for (auto _ : state) {
        QTemporaryDir settings, runtime;
        QFile ini(QDir(settings.path()).filePath(QStringLiteral("tarnwick.ini")));
        if (!ini.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the settings");
            return;
        }
        // A viewer's settings: the options accepted at start; the probe and the update check on loopback.
        ini.write("[System]\nlastshut=46000.5\nShowOptions=0\n[Ping]\nurl=127.0.0.1\n");
        ini.close();
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("XDG_RUNTIME_DIR=" + runtime.path().toStdString());
        env.push_back("XDG_CONFIG_HOME=" + settings.path().toStdString());
        env.push_back("TARNWICK_UPDATE_HOST=127.0.0.1:9");
        env.push_back("TARNWICK_PUBLIC_IP_HOST=127.0.0.1:9");

        EventServer server(kEventStreamHead, event, true, perSecond);
        std::vector<std::string> args;
        if (!desktop) args.push_back("--headless");
        args.insert(args.end(), {"--settings", settings.path().toStdString(), "--source", "http://127.0.0.1:" + std::to_string(server.Port())});
        const pid_t pid = Spawn(std::string(TARNWICK_BIN_DIR "/") + (desktop ? "tarnwick-desktop" : "tarnwick"), args, env);
        if (pid < 0) {
            state.SkipWithError("cannot start the viewer");
            return;
        }
        const auto begin = Clock::now();
        const auto end = begin + std::chrono::seconds(RunSeconds());
        long first = 0, peak = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const long rss = ResidentKiB(pid);
            peak = std::max(peak, rss);
            if (!first && Clock::now() - begin >= std::chrono::seconds(1)) first = rss;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const long long sent = server.Sent();
        const auto asked = Clock::now();
        ::kill(pid, SIGTERM);
        const bool ended = WaitEnded(pid, 20000);
        const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        if (!ended) {
            ::kill(pid, SIGKILL);
            WaitEnded(pid, 5000);
            state.SkipWithError("SIGTERM did not end the viewer within 20 s");
            return;
        }
        state.counters["events_per_s"] = sent / static_cast<double>(event.size()) / seconds;
        state.counters["event_MiB"] = sent / 1048576.0;
        state.counters["rss_peak_MiB"] = peak / 1024.0;
        state.counters["rss_growth_MiB"] = (peak - first) / 1024.0;
        state.counters["stop_ms"] = stopMs;
    }
}
BENCHMARK(BM_ViewerFlooded)
    ->ArgNames({"desktop", "per_s"})
    ->Args({0, 0})
    ->Args({0, 10000})
    ->Args({1, 0})
    ->Args({1, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
