// Writes the generated capture files (the benchmark's large file, the newcomer's sample) and
// replays a file through one classification in a process of its own, so that the benchmark
// script can time whole runs side by side with tcpdump and the program itself.
#include "monitor/capture/Replay.h"
#include "support/BenchCapture.h"

#include <QCoreApplication>

#include <pcap/pcap.h>

#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

using namespace tarnwick;
using namespace tarnwick::bench;

namespace {

int Usage()
{
    std::fputs("usage: capture_tool write FILE [FRAMES [SECONDS]]   the benchmark's mixed traffic (default 1000000 over 4 s)\n"
               "       capture_tool sample FILE                      a minute of traffic to 192.168.0.5, for a first replay\n"
               "       capture_tool time COMMAND [ARGS...]          runs COMMAND (output discarded) and prints\n"
               "                                                     'wall_ns cpu_ns exit_code'\n"
               "       capture_tool settings DIR [ENTRIES]           DIR/tarnwick.ini with the benchmark's lists (8 entries)\n"
               "       capture_tool loop-empty FILE                  pcap_loop with a callback that does nothing\n"
               "       capture_tool loop-handler FILE [ENTRIES]      the packet handler, ENTRIES per address list (8)\n"
               "       capture_tool loop-text FILE [ENTRIES]         the text-and-list classification (8)\n"
               "       capture_tool replay-clock FILE [ENTRIES]      replay on the capture clock as the headless mode\n"
               "                                                     does: one line per capture second (8)\n",
               stderr);
    return 2;
}

void Nothing(unsigned char *user, const pcap_pkthdr *, const unsigned char *)
{
    ++*reinterpret_cast<long long *>(user);
}

// What the headless mode does with --replay FILE --fast, less the bucket model: the program's
// start, the replay on the capture clock, one line per tick and a summary.
int ReplayOnClock(int argc, char **argv, const char *path, int entries)
{
    QCoreApplication app(argc, argv);
    MonitorState state;
    ApplyLists(state, MakeLists(entries));
    const ReplayOutcome outcome = ReplayOnCaptureClock(QString::fromLocal8Bit(path), state, [&](int k, double) {
        std::int32_t down, up, packets;
        {
            std::lock_guard lock(state.CounterLock);
            down = state.TickDownBytes;
            up = state.TickUpBytes;
            packets = state.TickPackets;
            state.TickDownBytes = state.TickUpBytes = state.TickPackets = 0;
        }
        std::printf("tick %d  down %d B  up %d B  packets %d\n", k, down, up, packets);
        return true;
    });
    if (!outcome.Ok) {
        std::fprintf(stderr, "capture_tool: %s\n", qPrintable(outcome.Error));
        return 1;
    }
    std::printf("{\"TotalDown\":%lld,\"TotalUp\":%lld,\"ticks\":%d}\n", (long long)state.TotalDown,
                (long long)state.TotalUp, outcome.Ticks);
    return 0;
}

// The settings of the headless run: the benchmark's lists, UseAll192 off, so that the program
// classifies exactly as the in-process measurements do.
int WriteSettings(const char *dir, int entries)
{
    const BenchLists lists = MakeLists(entries);
    const std::string path = std::string(dir) + "/tarnwick.ini";
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "capture_tool: cannot write %s\n", path.c_str());
        return 1;
    }
    std::fprintf(f, "[System]\nuse192=0\nlanIPCount=%d\nignIPCount=%d\n[LANIPS]\n", int(lists.Lan.size()), int(lists.Ignored.size()));
    for (int i = 0; i < lists.Lan.size(); ++i) std::fprintf(f, "IP%d=%s\n", i, qPrintable(lists.Lan[i]));
    std::fputs("[IGNIPS]\n", f);
    for (int i = 0; i < lists.Ignored.size(); ++i) std::fprintf(f, "IP%d=%s\n", i, qPrintable(lists.Ignored[i]));
    return std::fclose(f) == 0 ? 0 : 1;
}

int Loop(const std::string &mode, const char *path, int entries)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_open_offline(path, errbuf);
    if (!handle) {
        std::fprintf(stderr, "capture_tool: %s\n", errbuf);
        return 1;
    }
    MonitorState state;
    state.FapMax = 96888422;
    const BenchLists lists = MakeLists(entries);
    ApplyLists(state, lists);
    int rc = 0;
    if (mode == "loop-empty") {
        long long frames = 0;
        rc = pcap_loop(handle, 0, Nothing, reinterpret_cast<unsigned char *>(&frames));
        std::printf("frames %lld\n", frames);
    } else if (mode == "loop-handler") {
        CaptureContext context;
        context.State = &state;
        context.LinkType = pcap_datalink(handle);
        rc = pcap_loop(handle, 0, PacketHandler, reinterpret_cast<unsigned char *>(&context));
    } else {
        TextContext context;
        context.State = &state;
        context.Lan = lists.Lan;
        context.Ignored = lists.Ignored;
        rc = pcap_loop(handle, 0, TextAndListHandler, reinterpret_cast<unsigned char *>(&context));
    }
    if (mode != "loop-empty")
        std::printf("TotalDown %lld TotalUp %lld PacketsReceived %lld PacketsSent %lld\n", (long long)state.TotalDown,
                    (long long)state.TotalUp, (long long)state.PacketsReceived, (long long)state.PacketsSent);
    if (rc == PCAP_ERROR) std::fprintf(stderr, "capture_tool: %s\n", pcap_geterr(handle));
    pcap_close(handle);
    return rc == PCAP_ERROR ? 1 : 0;
}

// Wall-clock and processor time (user + system) of a child process: on a machine shared with
// other builds the processor time is the steadier of the two, while the wall-clock time also
// counts the waits for the disk.
int TimeCommand(char **command)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execvp(command[0], command);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return 1;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000LL +
                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000LL;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %lld %d\n", (long long)wall, cpu, code);
    return 0;
}

template <class T>
bool Parse(const char *text, T &value)
{
    const char *end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    const char *path = argv[2];
    std::string error;
    if (mode == "write") {
        long long frames = 1000000;
        double seconds = 4.0;
        if (argc > 3 && !Parse(argv[3], frames)) return Usage();
        if (argc > 4 && !Parse(argv[4], seconds)) return Usage();
        if (frames < 0 || !(seconds > 0)) return Usage();
        if (!WriteMixFile(path, frames, seconds, error)) {
            std::fprintf(stderr, "capture_tool: %s: %s\n", path, error.c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "sample") {
        if (!WriteSampleFile(path, error)) {
            std::fprintf(stderr, "capture_tool: %s: %s\n", path, error.c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "time") return TimeCommand(argv + 2);
    if (mode == "settings") {
        int entries = 8;
        if (argc > 3 && !Parse(argv[3], entries)) return Usage();
        if (entries < 1) return Usage();
        return WriteSettings(path, entries);
    }
    if (mode == "loop-empty" || mode == "loop-handler" || mode == "loop-text") {
        int entries = 8;
        if (argc > 3 && !Parse(argv[3], entries)) return Usage();
        if (entries < 1) return Usage();
        return Loop(mode, path, entries);
    }
    if (mode == "replay-clock") {
        int entries = 8;
        if (argc > 3 && !Parse(argv[3], entries)) return Usage();
        if (entries < 1) return Usage();
        return ReplayOnClock(argc, argv, path, entries);
    }
    return Usage();
}
