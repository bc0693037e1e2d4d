// Writes the generated capture files (the benchmark's large file, the newcomer's sample) and
// replays a file through one classification in a process of its own, so that the benchmark
// script can time whole runs side by side with tcpdump and the program itself.
#include "monitor/capture/Replay.h"
#include "monitor/capture/SniffThread.h"
#include "support/BenchCapture.h"

#include <QCoreApplication>

#include <pcap/pcap.h>

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <ctime>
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
               "                                                     does: one line per capture second (8)\n"
               "       capture_tool live-cost FRAMES [ROUNDS]        processor time per frame of a live capture on lo,\n"
               "                                                     in process against through the capture helper\n",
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
            down = state.Frames.TickDownBytes;
            up = state.Frames.TickUpBytes;
            packets = state.Frames.TickPackets;
            state.Frames.TickDownBytes = state.Frames.TickUpBytes = state.Frames.TickPackets = 0;
        }
        std::printf("tick %d  down %d B  up %d B  packets %d\n", k, down, up, packets);
        return true;
    });
    if (!outcome.Ok) {
        std::fprintf(stderr, "capture_tool: %s\n", qPrintable(outcome.Error));
        return 1;
    }
    std::printf("{\"TotalDown\":%lld,\"TotalUp\":%lld,\"ticks\":%d}\n", (long long)state.Totals.TotalDown,
                (long long)state.Totals.TotalUp, outcome.Ticks);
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
        std::printf("TotalDown %lld TotalUp %lld PacketsReceived %lld PacketsSent %lld\n", (long long)state.Totals.TotalDown,
                    (long long)state.Totals.TotalUp, (long long)state.Totals.PacketsReceived, (long long)state.Totals.PacketsSent);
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

// ---- live-cost ------------------------------------------------------------------------------
// The same frames sent on lo are counted twice over: as the programs counted them before the
// capture helper (the device opened in process, batches handed to the packet handler), and as
// they count them now (the helper's stream read through a pipe). The processor time of the
// capture alone is measured: the process's time less the sending thread's, plus the helper's.

long long ThreadCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

long long ProcessCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Processor time of a child process so far, from /proc (clock ticks).
long long ChildCpuNs(pid_t pid)
{
    // The scheduler's own count of the time the process ran, in nanoseconds; the clock ticks of
    // /proc/PID/stat (10 ms) are coarser than a whole run of the helper is long.
    QFile sched(QStringLiteral("/proc/%1/schedstat").arg(pid));
    if (sched.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const long long ns = sched.readAll().split(' ').value(0).toLongLong(&ok);
        if (ok) return ns;
    }
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    const long long ticks = fields[11].toLongLong() + fields[12].toLongLong(); // utime, stime
    return ticks * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

// The children of this process's threads (the capture helper).
std::vector<pid_t> Children()
{
    std::vector<pid_t> pids;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!f.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray &p : f.readAll().split(' '))
            if (p.trimmed().toInt() > 0) pids.push_back(p.trimmed().toInt());
    }
    return pids;
}

// A network namespace of our own when we may make one, so that only our frames cross its lo.
bool OwnLoopback()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (s >= 0) ::close(s);
    return up;
}

// Today's way before the helper: the device opened here, with the helper's own settings.
class InProcessCapture {
public:
    InProcessCapture(MonitorState &state, int bufferKiB) : state_(state)
    {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        handle_ = pcap_create("lo", errbuf);
        if (!handle_) return;
        pcap_set_snaplen(handle_, int(kHandlerBytes));
        pcap_set_promisc(handle_, 1);
        pcap_set_timeout(handle_, 50);
        pcap_set_buffer_size(handle_, bufferKiB * 1024);
        if (pcap_activate(handle_) < 0) {
            pcap_close(handle_);
            handle_ = nullptr;
            return;
        }
        context_.State = &state_;
        context_.LinkType = pcap_datalink(handle_);
        context_.Batched = true;
        thread_ = std::thread([this] {
            auto *user = reinterpret_cast<unsigned char *>(&context_);
            while (pcap_dispatch(handle_, kBatchFrames, PacketHandler, user) >= 0) EndBatch(context_);
            EndBatch(context_);
        });
    }
    ~InProcessCapture()
    {
        if (!handle_) return;
        pcap_breakloop(handle_);
        thread_.join();
        pcap_close(handle_);
    }
    bool Open() const { return handle_ != nullptr; }

private:
    MonitorState &state_;
    pcap_t *handle_ = nullptr;
    CaptureContext context_;
    std::thread thread_;
};

struct CostRun {
    long long CpuNs = 0;    // the capture's own: the process less the sending thread, plus the helper
    long long TotalNs = 0;  // everything: the sending thread (and the kernel's delivery of each
                            // frame to the capture, which lo does in the sender's time) included
    long long HelperNs = 0;
    long long Counted = 0;
    long long Lost = 0;
};

// Sends `frames` datagrams from 127.0.0.1 to 127.0.0.2 (the LAN address: every one a download)
// and waits until they are counted; returns the capture's processor time.
CostRun SendAndMeasure(MonitorState &state, long long frames, bool helper, bool capturing = true)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
    const char payload[64] = {};
    auto counted = [&] {
        std::lock_guard lock(state.CounterLock);
        return state.Totals.PacketsReceived;
    };
    // Whatever the start left to count (none in a namespace of our own) is not ours.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long long before = counted();
    const std::vector<pid_t> children = helper ? Children() : std::vector<pid_t>{};
    long long childBefore = 0;
    for (pid_t c : children) childBefore += ChildCpuNs(c);
    const long long processBefore = ProcessCpuNs(), mineBefore = ThreadCpuNs();
    for (long long i = 0; i < frames; ++i) {
        ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Bursts of a thousand, so that one sender never outruns the kernel's ring.
        if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capturing && counted() - before < frames && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CostRun run;
    const long long mine = ThreadCpuNs() - mineBefore;
    run.CpuNs = ProcessCpuNs() - processBefore - mine;
    for (pid_t c : children) run.HelperNs += ChildCpuNs(c);
    run.HelperNs -= childBefore;
    run.CpuNs += run.HelperNs;
    run.TotalNs = run.CpuNs + mine;
    run.Counted = counted() - before;
    {
        std::lock_guard lock(state.CounterLock);
        run.Lost = state.CaptureDroppedFrames;
    }
    ::close(fd);
    return run;
}

int LiveCost(long long frames, int rounds)
{
    const bool own = OwnLoopback();
    constexpr int kBufferKiB = 32768;
    enum Path { None, InProcess, Helper };
    const char *names[] = {"no capture ", "in process ", "helper pipe"};
    // The machine is shared and its load changes: each round's three runs are compared with each
    // other, and the median of the rounds' ratios is the figure.
    std::vector<double> ownRatios, wholeRatios, ownIn, ownPipe, wholeIn, wholePipe;
    for (int round = 0; round < rounds; ++round) {
        CostRun runs[3];
        for (Path path : {None, InProcess, Helper}) {
            MonitorState state;
            state.UseAll192 = false;
            state.FapMax = INT32_MAX;
            state.SetLanIps({QStringLiteral("127.0.0.2")});
            CostRun run;
            if (path == None) {
                run = SendAndMeasure(state, frames, false, false);
                run.Counted = frames;
            } else if (path == InProcess) {
                InProcessCapture capture(state, kBufferKiB);
                if (!capture.Open()) {
                    std::fputs("capture_tool: cannot capture on lo (capture rights?)\n", stderr);
                    return 1;
                }
                run = SendAndMeasure(state, frames, false);
            } else {
                TSniffThread thread(state);
                thread.DeviceName = QStringLiteral("lo");
                thread.Helper.BufferKiB = kBufferKiB;
                thread.Resume();
                thread.WaitUntilOpened(std::chrono::seconds(10));
                if (thread.Status() != CaptureStatus::Capturing) {
                    std::fprintf(stderr, "capture_tool: the helper cannot capture on lo: %s\n", thread.Problem().toLocal8Bit().constData());
                    return 1;
                }
                run = SendAndMeasure(state, frames, true);
                thread.Stop();
            }
            std::printf("%s round %d: %lld of %lld frames counted, %lld lost; per frame: capture %.1f ns, all %.1f ns",
                        names[path], round + 1, run.Counted, frames, run.Lost, double(run.CpuNs) / double(frames),
                        double(run.TotalNs) / double(frames));
            if (path == Helper) std::printf(" (helper %.1f ns)", double(run.HelperNs) / double(frames));
            std::printf("\n");
            runs[path] = run;
        }
        const double f = double(frames);
        ownIn.push_back(double(runs[InProcess].CpuNs) / f);
        ownPipe.push_back(double(runs[Helper].CpuNs) / f);
        // The whole live path: what the machine spends because a capture runs, the kernel's
        // delivery of each frame to the capture included (all, less the same frames sent with
        // no capture).
        wholeIn.push_back(double(runs[InProcess].TotalNs - runs[None].TotalNs) / f);
        wholePipe.push_back(double(runs[Helper].TotalNs - runs[None].TotalNs) / f);
        ownRatios.push_back(ownPipe.back() / ownIn.back());
        wholeRatios.push_back(wholePipe.back() / wholeIn.back());
        std::printf("round %d: capture's own %.2fx, whole live path %.2fx\n", round + 1, ownRatios.back(), wholeRatios.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%s; medians of %d rounds, processor time per frame:\n"
                "  capture's own (user side): in process %.1f ns, through the helper %.1f ns: %.2fx\n"
                "  whole live path (all less no capture): in process %.1f ns, through the helper %.1f ns: %.2fx\n",
                own ? "lo of a namespace of its own" : "the host's lo", rounds, median(ownIn), median(ownPipe), median(ownRatios),
                median(wholeIn), median(wholePipe), median(wholeRatios));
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
    if (mode == "live-cost") {
        long long frames = 0;
        int rounds = 3;
        if (!Parse(argv[2], frames) || frames < 1) return Usage();
        if (argc > 3 && (!Parse(argv[3], rounds) || rounds < 1)) return Usage();
        return LiveCost(frames, rounds);
    }
    if (mode == "replay-clock") {
        int entries = 8;
        if (argc > 3 && !Parse(argv[3], entries)) return Usage();
        if (entries < 1) return Usage();
        return ReplayOnClock(argc, argv, path, entries);
    }
    return Usage();
}
