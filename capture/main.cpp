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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
// The stream goes to the pipe in pieces of this size while frames come fast, and no frame waits
// longer than kFlushDelay for its piece (the kernel's ring has held it up to kReadTimeoutMs).
// Every write wakes the reader: a busy link's stream is written four times less often in pieces
// of 256 KiB than of 64 KiB (the pipe holds 1 MiB).
constexpr std::size_t kWriteAt = 256 * 1024;
constexpr auto kFlushDelay = std::chrono::milliseconds(10);
constexpr std::size_t kShownName = 64;

std::atomic<pcap_t *> gHandle{nullptr};
volatile sig_atomic_t gStop = 0;

void OnStopSignal(int)
{
    gStop = 1;
    if (pcap_t *handle = gHandle.load()) pcap_breakloop(handle);
}

void OnTimer(int)
{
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

// The stream's bytes on their way to the pipe. Records are put together here rather than with
// pcap_dump, whose two locked stdio writes per frame cost more than the copy; they are written
// in large pieces (every write wakes the reader), and never held longer than kFlushDelay.
class StreamOut {
public:
    // False once the stream cannot be written; `gone` when the reader has left.
    bool Append(const void *data, std::size_t size)
    {
        if (used_ + size > sizeof buffer_ && !Write()) return false;
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
        return true;
    }
    bool Write()
    {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(1, buffer_ + done, used_ - done);
            if (n > 0) {
                done += std::size_t(n);
            } else if (n < 0 && errno != EINTR) {
                failed_ = true;
                gone_ = errno == EPIPE;
                error_ = errno;
                return false;
            }
        }
        used_ = 0;
        return true;
    }
    std::size_t Pending() const { return used_; }
    bool Failed() const { return failed_; }
    bool Gone() const { return gone_; }
    int Error() const { return error_; }

private:
    char buffer_[1 << 19];
    std::size_t used_ = 0;
    bool failed_ = false, gone_ = false;
    int error_ = 0;
};

StreamOut gOut;

// The record header of the pcap file format: 32-bit time stamp, captured and wire lengths.
struct RecordHeader {
    std::uint32_t Seconds, Micros, CapLen, Len;
};

void DumpFrame(unsigned char *, const pcap_pkthdr *header, const unsigned char *bytes)
{
    if (gOut.Failed()) return;
    const RecordHeader record{static_cast<std::uint32_t>(header->ts.tv_sec), static_cast<std::uint32_t>(header->ts.tv_usec),
                              header->caplen, header->len};
    if (gOut.Append(&record, sizeof record)) gOut.Append(bytes, header->caplen);
}

// The file header of the stream, as the library writes it for this handle's link type.
bool StreamHeader(pcap_t *handle, std::string &header)
{
    char *data = nullptr;
    std::size_t size = 0;
    std::FILE *memory = ::open_memstream(&data, &size);
    if (!memory) return false;
    pcap_dumper_t *dumper = pcap_dump_fopen(handle, memory);
    if (dumper) pcap_dump_close(dumper); // closes the memory stream too
    else std::fclose(memory);
    if (dumper) header.assign(data, size);
    std::free(data);
    return dumper && !header.empty();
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
            std::fprintf(stderr,
                         "tarnwick-capture: no permission to capture on %s (%s); the helper needs cap_net_raw and "
                         "cap_net_admin (see \"Capture rights\" in the README)\n",
                         Shown(options.Device).c_str(), why.c_str());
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

    std::string header;
    if (!StreamHeader(handle, header)) {
        std::fprintf(stderr, "tarnwick-capture: cannot write the stream: %s\n", pcap_geterr(handle));
        pcap_close(handle);
        return kOutputFailed;
    }
    // A roomier pipe lets a busy link's stream wait there rather than in the kernel's ring.
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);
    // The header at once: the reader takes it as the sign that the capture runs.
    if (!gOut.Append(header.data(), header.size()) || !gOut.Write()) {
        pcap_close(handle);
        return gOut.Gone() ? kStopped : kOutputFailed;
    }
    const bool stats = StatsChannelOpen();

    struct sigaction timer {};
    timer.sa_handler = OnTimer;
    sigemptyset(&timer.sa_mask);
    ::sigaction(SIGALRM, &timer, nullptr);
    gHandle = handle;
    if (gStop) pcap_breakloop(handle); // a signal that came before the handle was known

    using Clock = std::chrono::steady_clock;
    Clock::time_point nextStats = Clock::now();
    Clock::time_point flushAt = Clock::time_point::max();
    int status = kStopped;
    while (!gStop) {
        const Clock::time_point now = Clock::now();
        // A full piece at once, and frames that have waited kFlushDelay.
        if (gOut.Pending() >= kWriteAt || now >= flushAt) {
            if (!gOut.Write()) break;
            flushAt = Clock::time_point::max();
        } else if (gOut.Pending() > 0 && flushAt == Clock::time_point::max()) {
            flushAt = now + kFlushDelay;
        }
        if (stats && now >= nextStats) {
            if (!WriteStats(handle)) break;
            nextStats = now + std::chrono::seconds(1);
        }
        // The library waits for the kernel as long as no frame comes (the ring's block time-out
        // only runs while a block holds a frame): a timer breaks the wait for what is due.
        const Clock::time_point due = std::min(flushAt, stats ? nextStats : Clock::time_point::max());
        if (due != Clock::time_point::max()) {
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()).count();
            const long micros = wait < 100 ? 100 : long(wait);
            const itimerval once{{0, 0}, {micros / 1000000, micros % 1000000}};
            ::setitimer(ITIMER_REAL, &once, nullptr);
        }
        const int rc = pcap_dispatch(handle, -1, DumpFrame, nullptr);
        if (gOut.Failed()) break;
        if (rc == PCAP_ERROR_BREAK || gStop) continue;
        if (rc < 0) {
            std::fprintf(stderr, "tarnwick-capture: capture on %s ended: %s\n", Shown(options.Device).c_str(),
                         rc == PCAP_ERROR ? pcap_geterr(handle) : pcap_statustostr(rc));
            status = kDeviceGone;
            break;
        }
    }
    if (!gOut.Failed()) gOut.Write();
    if (gOut.Failed() && !gOut.Gone()) {
        // A reader that left is the end of the work, not a fault.
        std::fprintf(stderr, "tarnwick-capture: cannot write the stream: %s\n", std::strerror(gOut.Error()));
        if (status == kStopped) status = kOutputFailed;
    }
    if (stats && status == kStopped && !gOut.Failed()) WriteStats(handle);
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
