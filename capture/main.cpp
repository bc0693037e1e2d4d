// tarnwick-capture: opens one capture device, gives up its privileges, and writes the frames to
// standard output as a pcap stream (flushed after every batch, and at least every 50 ms); once a
// second the library's statistics go to file descriptor 3 when that is a pipe. It ends with a
// message and a status of its own when the device goes away.
#include "EchoProbe.h"
#include "HelperOptions.h"
#include "Privileges.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace tarnwick::helper;

namespace {

// The longest a frame waits in the kernel's ring, and so the longest between two flushes of the
// stream when the link is quiet: the programs' one-second tick must see every frame of its second.
constexpr int kReadTimeoutMs = 50;
constexpr int kStatsFd = 3;
constexpr std::size_t kShownName = 64;

std::atomic<pcap_t *> gHandle{nullptr};
volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gStatsDue = 0;

void OnStopSignal(int)
{
    gStop = 1;
    if (pcap_t *handle = gHandle.load()) pcap_breakloop(handle);
}

// The library waits for the kernel as long as no frame comes (the ring's block time-out only runs
// while a block holds a frame), so a quiet link needs a clock of its own for the statistics.
void OnStatsTimer(int)
{
    gStatsDue = 1;
    if (pcap_t *handle = gHandle.load()) pcap_breakloop(handle);
}

// A name from the caller, as it may be shown: printable, and not endless.
std::string Shown(const std::string &name)
{
    std::string shown;
    for (std::size_t i = 0; i < name.size() && i < kShownName; ++i)
        shown += (name[i] >= 0x20 && name[i] < 0x7F) ? name[i] : '?';
    if (name.size() > kShownName) shown += "...";
    return shown;
}

bool IsCaptureDevice(const std::string &name, std::string &error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) == -1) {
        error = errbuf;
        return false;
    }
    bool found = false;
    for (pcap_if_t *d = devices; d && !found; d = d->next) found = name == d->name;
    pcap_freealldevs(devices);
    return found;
}

// File descriptor 3 carries the statistics only when the caller made it a pipe (or a socket):
// an unrelated descriptor that happens to be open there is never written to.
bool StatsChannelOpen()
{
    struct stat st {};
    if (::fstat(kStatsFd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

// One line: "received R dropped D ifdropped I". False when the reader has gone.
bool WriteStats(pcap_t *handle)
{
    pcap_stat stats{};
    if (pcap_stats(handle, &stats) != 0) return true;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "received %u dropped %u ifdropped %u\n", stats.ps_recv, stats.ps_drop,
                                stats.ps_ifdrop);
    // Short lines to a pipe are written whole or not at all.
    for (;;) {
        const ssize_t w = ::write(kStatsFd, line, std::size_t(n));
        if (w >= 0) return true;
        if (errno != EINTR) return errno != EPIPE;
    }
}

void DumpFrame(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes)
{
    pcap_dump(user, header, bytes);
}

int Capture(const CaptureOptions &options)
{
    std::string error;
    if (options.Device.size() > kShownName || !IsCaptureDevice(options.Device, error)) {
        std::fprintf(stderr, "tarnwick-capture: not a capture device: %s%s%s\n", Shown(options.Device).c_str(),
                     error.empty() ? "" : " (", error.empty() ? "" : (error + ")").c_str());
        return kNotADevice;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *handle = pcap_create(options.Device.c_str(), errbuf);
    if (!handle) {
        std::fprintf(stderr, "tarnwick-capture: cannot open %s: %s\n", Shown(options.Device).c_str(), errbuf);
        return kOpenFailed;
    }
    pcap_set_snaplen(handle, options.SnapLength);
    pcap_set_promisc(handle, options.Promiscuous ? 1 : 0);
    pcap_set_timeout(handle, kReadTimeoutMs);
    if (options.BufferKiB > 0) pcap_set_buffer_size(handle, options.BufferKiB * 1024);
    const int activated = pcap_activate(handle);
    if (activated < 0) {
        const std::string why = activated == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(activated);
        const bool denied = activated == PCAP_ERROR_PERM_DENIED || activated == PCAP_ERROR_PROMISC_PERM_DENIED;
        const bool gone = activated == PCAP_ERROR_NO_SUCH_DEVICE || activated == PCAP_ERROR_IFACE_NOT_UP;
        if (denied)
            std::fprintf(stderr, "tarnwick-capture: no permission to capture on %s (%s)\n", Shown(options.Device).c_str(),
                         why.c_str());
        else
            std::fprintf(stderr, "tarnwick-capture: cannot open %s: %s\n", Shown(options.Device).c_str(), why.c_str());
        pcap_close(handle);
        return denied ? kNoPermission : gone ? kDeviceGone : kOpenFailed;
    }

    if (!DropPrivileges(error)) {
        std::fprintf(stderr, "tarnwick-capture: %s\n", error.c_str());
        pcap_close(handle);
        return kNoPermission;
    }

    // The stream is written in large pieces; a flush after every batch hands them on.
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    pcap_dumper_t *dumper = pcap_dump_fopen(handle, stdout);
    if (!dumper) {
        std::fprintf(stderr, "tarnwick-capture: cannot write the stream: %s\n", pcap_geterr(handle));
        pcap_close(handle);
        return kOutputFailed;
    }
    const bool stats = StatsChannelOpen();

    gHandle = handle;
    if (gStop) pcap_breakloop(handle); // a signal that came before the handle was known
    if (stats) {
        struct sigaction timer {};
        timer.sa_handler = OnStatsTimer;
        sigemptyset(&timer.sa_mask);
        ::sigaction(SIGALRM, &timer, nullptr);
        const itimerval second{{1, 0}, {1, 0}};
        ::setitimer(ITIMER_REAL, &second, nullptr);
        if (!WriteStats(handle)) gStop = 1;
    }

    int status = kStopped;
    while (!gStop) {
        const int rc = pcap_dispatch(handle, -1, DumpFrame, reinterpret_cast<unsigned char *>(dumper));
        if (pcap_dump_flush(dumper) != 0) {
            // A reader that left is the end of the work, not a fault.
            if (errno != EPIPE) {
                std::fprintf(stderr, "tarnwick-capture: cannot write the stream: %s\n", std::strerror(errno));
                status = kOutputFailed;
            }
            break;
        }
        if (gStatsDue) {
            gStatsDue = 0;
            if (!WriteStats(handle)) break;
        }
        if (rc == PCAP_ERROR_BREAK || gStop) continue;
        if (rc < 0) {
            std::fprintf(stderr, "tarnwick-capture: capture on %s ended: %s\n", Shown(options.Device).c_str(),
                         rc == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(rc));
            status = kDeviceGone;
            break;
        }
    }
    if (stats && status == kStopped) WriteStats(handle);
    gHandle = nullptr;
    // pcap_dump_close would close stdout too; the last flush above has written everything.
    pcap_close(handle);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    std::string error;
    const auto options = ParseOptions(args, error);
    if (!options) {
        std::fprintf(stderr, "tarnwick-capture: %s (see tarnwick-capture --help)\n", error.c_str());
        return kUsage;
    }
    if (options->Help) {
        std::fputs(kUsageText, stdout);
        return kStopped;
    }
    if (options->Version) {
        std::printf("tarnwick-capture %s\n", TARNWICK_VERSION);
        return kStopped;
    }
    // A reader that goes away shows as a failed write, not as a death by signal.
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGHUP, &stop, nullptr);

    if (options->Ping) return RunEcho(*options->Ping);
    return Capture(*options->Capture);
}
