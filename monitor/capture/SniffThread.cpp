#include "monitor/capture/SniffThread.h"

#include "monitor/capture/PcapStream.h"
#include "monitor/capture/Replay.h"

#include "monitor/core/Core.h"
#include "monitor/core/Ipv6Settings.h"

#include <pcap/pcap.h>

#ifndef _WIN32
#include <netinet/in.h> // sockaddr_in6 (pcap.h brings it on Windows)
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarnwick {

namespace {

std::uint32_t ReadAddress(const unsigned char *p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint32_t Read16(const unsigned char *p) noexcept { return (std::uint32_t(p[0]) << 8) | p[1]; }

bool IsLocal(const MonitorState &state, std::uint32_t address) noexcept
{
    return state.LanSet.Contains(address) || (state.UseAll192 && (address >> 16) == 0xC0A8U);
}

// The per-second counters are 64-bit (a fast replay's second may hold any amount); a sum past
// the top would be undefined behaviour, so it stops there instead.
void AddSaturated(std::int64_t &counter, std::int64_t amount) noexcept
{
    counter = amount > INT64_MAX - counter ? INT64_MAX : counter + amount;
}

void CountPacket(MonitorState &state, std::int64_t length) noexcept
{
    AddSaturated(state.Frames.TickPackets, 1);
    // The plain mean of the packets so far until there are a thousand, then the smoothing over
    // about the last thousand (0.999 and 0.001): started from 0, the smoothing alone would take
    // thousands of packets to come near the real size. The counters and the average are reset
    // together, so the count starts again with the average.
    const std::int64_t counted = state.Totals.PacketsSent + state.Totals.PacketsReceived; // this packet included
    const double weight = counted > 0 && counted < 1000 ? 1.0 / static_cast<double>(counted) : 0.001;
    const double average = state.Totals.AvgPacketSize;
    state.Totals.AvgPacketSize = static_cast<float>(average + weight * (static_cast<double>(length) - average));
}

// Called under the counter lock, once the direction is known.
[[gnu::always_inline]] inline void CountDownload(MonitorState &state, std::int64_t length) noexcept
{
    state.Totals.TotalDown += length;
    std::int64_t fap = std::int64_t(state.FapBytes) + length;
    if (fap < 0) fap = 0;
    if (fap > state.FapMax) fap = state.FapMax;
    if (fap > state.FapBytes) AddSaturated(state.Frames.TickFapBytes, fap - state.FapBytes);
    state.FapBytes = static_cast<std::int32_t>(fap);
    AddSaturated(state.Frames.TickDownBytes, length);
    state.Totals.PacketsReceived += 1;
    CountPacket(state, length);
}

[[gnu::always_inline]] inline void CountUpload(MonitorState &state, std::int64_t length) noexcept
{
    state.Totals.TotalUp += length;
    AddSaturated(state.Frames.TickUpBytes, length);
    state.Totals.PacketsSent += 1;
    CountPacket(state, length);
}

enum class Network { None, IPv4, IPv6 };

struct NetworkHeader {
    Network Kind = Network::None;
    std::uint32_t Offset = 0;
};

constexpr std::uint32_t kTypeIpv4 = 0x0800;
constexpr std::uint32_t kTypeIpv6 = 0x86DD;
constexpr std::uint32_t kTypeVlan = 0x8100;     // 802.1Q
constexpr std::uint32_t kTypeVlanOuter = 0x88A8; // 802.1ad
constexpr std::uint32_t kTypePppoeSession = 0x8864;
constexpr std::uint32_t kPppIpv4 = 0x0021;
constexpr std::uint32_t kPppIpv6 = 0x0057;

// From an Ethernet type (read at the link header's own place) whose payload starts at `at`:
// through at most two VLAN tags and a PPPoE session header to the network header.
NetworkHeader FollowEtherType(const unsigned char *bytes, std::uint32_t caplen, std::uint32_t type, std::uint32_t at) noexcept
{
    for (int tags = 0; type == kTypeVlan || type == kTypeVlanOuter; ++tags) {
        // A tag is 4 bytes: its control word, then the type of what follows.
        if (tags == 2 || caplen < at + 4) return {};
        type = Read16(bytes + at + 2);
        at += 4;
    }
    if (type == kTypePppoeSession) {
        // Version and type 0x11, code 0 (session data), session id, length, then the PPP protocol.
        if (caplen < at + 8 || bytes[at] != 0x11 || bytes[at + 1] != 0) return {};
        const std::uint32_t protocol = Read16(bytes + at + 6);
        at += 8;
        if (protocol == kPppIpv4) return {Network::IPv4, at};
        if (protocol == kPppIpv6) return {Network::IPv6, at};
        return {};
    }
    if (type == kTypeIpv4) return {Network::IPv4, at};
    if (type == kTypeIpv6) return {Network::IPv6, at};
    return {};
}

// The address family word of BSD loopback: AF_INET is 2 everywhere; AF_INET6 is 24, 28 or 30
// depending on the system that wrote the capture (and 10 on Linux, 23 on Windows).
NetworkHeader FromFamily(std::uint32_t family) noexcept
{
    if (family == 2) return {Network::IPv4, 4};
    if (family == 10 || family == 23 || family == 24 || family == 28 || family == 30) return {Network::IPv6, 4};
    return {};
}

NetworkHeader LocateNetworkHeader(int linkType, const unsigned char *bytes, std::uint32_t caplen) noexcept
{
    switch (linkType) {
    case DLT_EN10MB:
        if (caplen < 14) return {};
        return FollowEtherType(bytes, caplen, Read16(bytes + 12), 14);
    case DLT_LINUX_SLL: // the protocol field holds an Ethernet type
        if (caplen < 16) return {};
        return FollowEtherType(bytes, caplen, Read16(bytes + 14), 16);
    case DLT_LINUX_SLL2:
        if (caplen < 20) return {};
        return FollowEtherType(bytes, caplen, Read16(bytes), 20);
    case DLT_RAW:
        if (caplen < 1) return {};
        if ((bytes[0] >> 4) == 4) return {Network::IPv4, 0};
        if ((bytes[0] >> 4) == 6) return {Network::IPv6, 0};
        return {};
    case DLT_IPV4:
        return {Network::IPv4, 0};
    case DLT_IPV6:
        return {Network::IPv6, 0};
    case DLT_NULL: { // the family word in the byte order of the machine that captured
        if (caplen < 4) return {};
        const std::uint32_t little = bytes[0] | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
                                     (std::uint32_t(bytes[3]) << 24);
        return FromFamily(little < 0x10000 ? little : ReadAddress(bytes));
    }
    case DLT_LOOP:
        if (caplen < 4) return {};
        return FromFamily(ReadAddress(bytes));
    default:
        return {};
    }
}

// The counter lock for one frame: the frame's own, released at the end of the frame, or the
// batch's, taken by its first frame and released by EndBatch.
class FrameLock {
public:
    explicit FrameLock(CaptureContext &context) noexcept
    {
        std::mutex &lock = context.State->CounterLock;
        if (!context.Batched) {
            own_ = &lock;
            lock.lock();
        } else if (!context.Held) {
            lock.lock();
            context.Held = &lock;
        }
    }
    ~FrameLock()
    {
        if (own_) own_->unlock();
    }
    FrameLock(const FrameLock &) = delete;
    FrameLock &operator=(const FrameLock &) = delete;

private:
    std::mutex *own_ = nullptr;
};

void CountIpv4(CaptureContext &context, const unsigned char *frame, const unsigned char *ip, std::int64_t length) noexcept
{
    const std::uint32_t source = ReadAddress(ip + 12);
    const std::uint32_t destination = ReadAddress(ip + 16);
    MonitorState &state = *context.State;
    FrameLock lock(context);
    const bool sourceLocal = IsLocal(state, source);
    const bool destinationLocal = IsLocal(state, destination);
    if (!sourceLocal && destinationLocal) {
        if (!state.IgnoredSet.Contains(source)) {
            CountDownload(state, length);
            if (context.Devices) [[unlikely]] context.Devices->TellIpv4(context.LinkType, frame, ip, true, length);
        }
    } else if (sourceLocal && !destinationLocal) {
        if (!state.IgnoredSet.Contains(destination)) {
            CountUpload(state, length);
            if (context.Devices) [[unlikely]] context.Devices->TellIpv4(context.LinkType, frame, ip, false, length);
        }
    }
}

void CountIpv6(CaptureContext &context, const unsigned char *frame, const unsigned char *ip, std::int64_t length) noexcept
{
    const Ipv6Address source = ReadIpv6(ip + 8);
    const Ipv6Address destination = ReadIpv6(ip + 24);
    // A multicast destination is never a download, and neither an upload: the groups a computer
    // sends to (neighbour discovery, service discovery) stay on its own link, and the provider
    // never sees them.
    if (IsIpv6Multicast(destination)) return;
    MonitorState &state = *context.State;
    FrameLock lock(context);
    if (!state.CountIpv6) return;
    Ipv6Verdicts &verdicts = context.Verdicts;
    verdicts.Follow(state);
    const unsigned from = verdicts.Of(state, source);
    const unsigned to = verdicts.Of(state, destination);
    const unsigned local = (from & Ipv6Verdicts::kLocal) | (to & Ipv6Verdicts::kLocal) << 1;
    if (local == 2) {
        if (!(from & Ipv6Verdicts::kIgnored)) {
            CountDownload(state, length);
            if (context.Devices) [[unlikely]] context.Devices->TellIpv6(context.LinkType, frame, ip, true, length);
        }
    } else if (local == 1) {
        if (!(to & Ipv6Verdicts::kIgnored)) {
            CountUpload(state, length);
            if (context.Devices) [[unlikely]] context.Devices->TellIpv6(context.LinkType, frame, ip, false, length);
        }
    }
}

} // namespace

int SourceAddressOffset(int linkType)
{
    switch (linkType) {
    case DLT_EN10MB:
        return 14 + 12;
    case DLT_LINUX_SLL:
        return 16 + 12;
    case DLT_LINUX_SLL2:
        return 20 + 12;
    case DLT_RAW:
    case DLT_IPV4:
        return 12;
    case DLT_NULL:
    case DLT_LOOP:
        return 4 + 12;
    default:
        return -1;
    }
}

void PacketHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes)
{
    auto *context = reinterpret_cast<CaptureContext *>(user);
    const std::uint32_t caplen = header->caplen;
    // The common cases first: IPv4 or IPv6 on Ethernet, untagged or in one 802.1Q tag; the
    // untagged IPv4 addresses are bytes 26..33. Anything else, or a frame too short for the
    // header it claims, is left to the general reading below (which counts the short ones as
    // nothing).
    if (context->LinkType == DLT_EN10MB && caplen >= 14) {
        std::uint32_t type = Read16(bytes + 12);
        std::uint32_t at = 14;
        if (type == kTypeVlan && caplen >= 18) {
            type = Read16(bytes + 16);
            at = 18;
        }
        if (type == kTypeIpv4 && caplen >= at + 20) {
            CountIpv4(*context, bytes, bytes + at, header->len);
            return;
        }
        if (type == kTypeIpv6 && caplen >= at + 40) {
            CountIpv6(*context, bytes, bytes + at, header->len);
            return;
        }
    }
    const NetworkHeader net = LocateNetworkHeader(context->LinkType, bytes, caplen);
    // The address fields must have been captured whole: IPv4's end at byte 20 of its header,
    // IPv6's at byte 40 (no byte past caplen is read).
    if (net.Kind == Network::IPv4) {
        if (caplen < net.Offset + 20) return;
        CountIpv4(*context, bytes, bytes + net.Offset, header->len);
    } else if (net.Kind == Network::IPv6) {
        if (caplen < net.Offset + 40) return;
        CountIpv6(*context, bytes, bytes + net.Offset, header->len);
    }
}

void EndBatch(CaptureContext &context) noexcept
{
    if (context.Held) {
        context.Held->unlock();
        context.Held = nullptr;
    }
}

struct FrameBatch::Kept {
    pcap_pkthdr Header;
    const unsigned char *Bytes; // Copy, or where the frame lies
    unsigned char Copy[kHandlerBytes];
};

struct FrameBatch::Storage {
    Kept Frames[kBatchFrames];
};

FrameBatch::FrameBatch() : storage_(std::make_unique<Storage>()) {}

FrameBatch::~FrameBatch() = default;

void FrameBatch::Add(const pcap_pkthdr *header, const unsigned char *bytes) noexcept
{
    Kept &k = storage_->Frames[count_++];
    k.Header = *header;
    k.Header.caplen = std::min<bpf_u_int32>(header->caplen, bpf_u_int32(kHandlerBytes));
    std::memcpy(k.Copy, bytes, k.Header.caplen);
    k.Bytes = k.Copy;
}

void FrameBatch::AddInPlace(const pcap_pkthdr *header, const unsigned char *bytes) noexcept
{
    Kept &k = storage_->Frames[count_++];
    k.Header = *header;
    k.Bytes = bytes;
}

void FrameBatch::Count(CaptureContext &context) noexcept
{
    if (count_ == 0) return;
    const bool batched = context.Batched;
    context.Batched = true;
    auto *user = reinterpret_cast<unsigned char *>(&context);
    for (int i = 0; i < count_; ++i) PacketHandler(user, &storage_->Frames[i].Header, storage_->Frames[i].Bytes);
    EndBatch(context);
    context.Batched = batched;
    count_ = 0;
}

QString CaptureFileError(const QString &path, const char *pcapError)
{
    QString detail = QString::fromLocal8Bit(pcapError).simplified();
    QString message = QStringLiteral("Could not open capture file %1").arg(path);
    // libpcap often starts its text with the file name already; say it once.
    if (detail.startsWith(path + QLatin1Char(':'))) detail = detail.mid(path.size() + 1).trimmed();
    if (!detail.isEmpty()) message += QStringLiteral(": ") + detail;
    return message;
}

TSniffThread::TSniffThread(MonitorState &state) : state_(state)
{
    context_.State = &state_;
}

TSniffThread::~TSniffThread()
{
    Stop();
}

void TSniffThread::Resume()
{
    std::lock_guard lock(lock_);
    if (resumed_.exchange(true) || stopRequested_) return;
    thread_ = std::thread([this] { Execute(); });
}

void TSniffThread::Stop()
{
    stopRequested_ = true;
    std::thread worker;
    {
        std::lock_guard lock(lock_);
        // The loops see stopRequested_ between frames and batches; a read waiting on the
        // helper's stream is woken by ending the helper (and waking the read), which ends the
        // stream.
        if (helper_) helper_->Terminate();
        wake_.notify_all();
        worker = std::move(thread_); // whoever takes the thread joins it, exactly once
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach(); // called from the handler's own thread: it is on its way out
        else
            worker.join();
    }
}

bool TSniffThread::Running() const
{
    const CaptureStatus s = status_.load();
    return s == CaptureStatus::Opening || s == CaptureStatus::Capturing;
}

void TSniffThread::SetStatus(CaptureStatus status)
{
    {
        std::lock_guard lock(lock_);
        status_ = status;
    }
    wake_.notify_all();
}

bool TSniffThread::WaitUntilFinished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(lock_);
    return wake_.wait_for(lock, timeout, [this] {
        const CaptureStatus s = status_.load();
        return s == CaptureStatus::Ended || s == CaptureStatus::OpenFailed;
    });
}

bool TSniffThread::WaitUntilOpened(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(lock_);
    return wake_.wait_for(lock, timeout, [this] {
        const CaptureStatus s = status_.load();
        return s != CaptureStatus::Created && s != CaptureStatus::Opening;
    });
}

QString TSniffThread::OpenError() const
{
    std::lock_guard lock(lock_);
    return openError_;
}

QString TSniffThread::Problem() const
{
    std::lock_guard lock(lock_);
    return problem_;
}

CaptureDenial TSniffThread::Denial() const
{
    std::lock_guard lock(lock_);
    return denial_;
}

QString TSniffThread::EndError() const
{
    std::lock_guard lock(lock_);
    return endError_;
}

bool TSniffThread::SleepUntil(std::chrono::steady_clock::time_point due)
{
    std::unique_lock lock(lock_);
    return !wake_.wait_until(lock, due, [this] { return stopRequested_.load(); });
}

void TSniffThread::Execute()
{
    context_.Devices = Devices;
    SetStatus(CaptureStatus::Opening);
    const bool replay = !ReplayFile.isEmpty();
    std::unique_ptr<CaptureFileReader> file;
    std::unique_ptr<PcapStreamReader> stream;
    QString failure;

    const QString deviceName = DeviceName;

    if (replay && ReplayFast && ReplayTick) {
        RunReplayOnCaptureClock();
        return;
    }

    if (replay) {
        file = std::make_unique<CaptureFileReader>();
        if (!file->Open(ReplayFile)) {
            failure = CaptureFileError(ReplayFile, file->Error().c_str());
            file.reset();
        }
    } else {
        if (!deviceName.isEmpty()) stream = OpenHelperStream(deviceName);
        if (stream) ReadAdapterPrefixes(deviceName.toLocal8Bit().constData());
        // The program's one message for this; why it failed is kept as the problem.
        if (!stream) failure = QStringLiteral("Could not open device");
    }

    if (!file && !stream) {
        bool denied = false;
        {
            std::lock_guard lock(lock_);
            openError_ = failure;
            if (problem_.isEmpty() && !stopRequested_) problem_ = failure;
            denied = denial_ != CaptureDenial::None;
        }
        // Reported before the status changes, so whoever sees OpenFailed finds the report made.
        if (!stopRequested_ && !denied && (replay || ReportOpenFailure)) ReportError(failure);
        SetStatus(CaptureStatus::OpenFailed);
        return;
    }

    context_.LinkType = file ? file->LinkType() : stream->Header().LinkType;
    bool stopped = false;
    {
        std::lock_guard lock(lock_);
        stopped = stopRequested_;
        if (!stopped) status_ = CaptureStatus::Capturing;
    }
    if (stopped) {
        stream.reset();
        if (!replay) FinishHelper();
        SetStatus(CaptureStatus::Ended);
        return;
    }
    wake_.notify_all();

    if (replay) {
        const bool whole = ReplayFast ? RunFastReplay(*file) : RunPacedReplay(*file);
        std::lock_guard lock(lock_);
        if (!whole && !stopRequested_) endError_ = CaptureFileError(ReplayFile, file->Error().c_str());
    } else {
        const bool whole = RunLive(*stream);
        FinishHelper();
        std::lock_guard lock(lock_);
        // The helper did not fail, its stream did: the helper's own words would mislead.
        if (!whole && !stopRequested_)
            problem_ = QStringLiteral("the stream of %1 is broken: %2").arg(QLatin1String(kCaptureHelperName), QString::fromStdString(stream->Error()));
        if (!stopRequested_) endError_ = problem_;
    }
    SetStatus(CaptureStatus::Ended);
}

std::unique_ptr<PcapStreamReader> TSniffThread::OpenHelperStream(const QString &device)
{
    auto helper = std::make_unique<CaptureHelperProcess>();
    helper->OnStats = [this](const HelperStats &stats) {
        // The helper's figures count from its own start; the state's count goes on across runs.
        const std::uint64_t lost = stats.Dropped + stats.IfDropped;
        if (lost <= droppedSeen_) return;
        std::lock_guard lock(state_.CounterLock);
        state_.CaptureDroppedFrames += std::int64_t(lost - droppedSeen_);
        droppedSeen_ = lost;
    };
    QString error;
    if (!helper->Start(device, Helper, error)) {
        std::lock_guard lock(lock_);
        problem_ = error;
        denial_ = helper->Denial();
        return nullptr;
    }
    CaptureHelperProcess *running = helper.get();
    {
        std::lock_guard lock(lock_);
        helper_ = std::move(helper);
        if (stopRequested_) helper_->Terminate();
    }
    // The stream's header comes once the device is open; a helper that fails says nothing on the
    // stream and ends it.
    auto stream = std::make_unique<PcapStreamReader>([running](char *buffer, std::size_t size) { return running->Read(buffer, size); });
    if (!stream->ReadHeader()) {
        stream.reset();
        FinishHelper();
    }
    return stream;
}

void TSniffThread::FinishHelper()
{
    CaptureHelperProcess *helper = nullptr;
    {
        std::lock_guard lock(lock_);
        helper = helper_.get();
    }
    if (!helper) return;
    helper->Terminate();
    helper->CloseStream();
    helper->Finish();
    std::lock_guard lock(lock_);
    if (!stopRequested_) {
        denial_ = helper->Denial();
        problem_ = helper->Message();
        if (problem_.isEmpty()) problem_ = QStringLiteral("%1 ended (status %2)").arg(QLatin1String(kCaptureHelperName)).arg(helper->ExitStatus());
    }
}

bool TSniffThread::RunLive(PcapStreamReader &stream)
{
    // The frames of a batch are handled where they lie in the reader's block, with the counter
    // lock held from the first to the last; the batch ends before the block is filled again, so
    // the lock is never held across a read (which may wait for the helper).
    context_.Batched = true;
    auto *user = reinterpret_cast<unsigned char *>(&context_);
    pcap_pkthdr header;
    const unsigned char *bytes = nullptr;
    for (;;) {
        int frames = 0;
        while (frames < kBatchFrames && stream.Take(header, bytes)) {
            PacketHandler(user, &header, bytes);
            ++frames;
        }
        EndBatch(context_);
        if (stopRequested_) return true;
        if (frames == kBatchFrames) continue;
        if (stream.Broken() || stream.Fill() != PcapStreamReader::FillResult::More) break;
    }
    return !stream.Broken();
}

void TSniffThread::ReadAdapterPrefixes(const char *deviceName)
{
    // Asked afresh rather than taken from the list made at start-up: an adapter often gets its
    // global addresses some seconds after it comes up.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_if_t *devices = nullptr;
    if (pcap_findalldevs(&devices, errbuf) == -1) return;
    std::vector<Ipv6Prefix> prefixes;
    for (pcap_if_t *d = devices; d; d = d->next) {
        if (std::strcmp(d->name, deviceName) != 0) continue;
        for (pcap_addr_t *a = d->addresses; a; a = a->next) {
            if (!a->addr || a->addr->sa_family != AF_INET6) continue;
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(a->addr);
            unsigned char mask[16];
            std::memset(mask, 0xFF, sizeof mask); // no netmask: the address alone
            if (a->netmask && a->netmask->sa_family == AF_INET6)
                std::memcpy(mask, reinterpret_cast<const sockaddr_in6 *>(a->netmask)->sin6_addr.s6_addr, sizeof mask);
            prefixes.push_back(PrefixOfAddress(address->sin6_addr.s6_addr, mask));
        }
    }
    pcap_freealldevs(devices);
    SetIpv6AdapterPrefixes(state_, prefixes);
}

void TSniffThread::RunReplayOnCaptureClock()
{
    SetStatus(CaptureStatus::Capturing);
    const ReplayOutcome outcome = ReplayOnCaptureClock(
        ReplayFile, state_, [this](int k, double unixSeconds) { return !stopRequested_ && ReplayTick(k, unixSeconds) && !stopRequested_; },
        ReplayQuiet ? ReplayQuietTicks([this](int k, double unixSeconds, int until) {
            return stopRequested_ ? 0LL : ReplayQuiet(k, unixSeconds, until);
        })
                    : ReplayQuietTicks(),
        Devices);
    if (!outcome.Ok && outcome.Ticks == 0) {
        {
            std::lock_guard lock(lock_);
            openError_ = outcome.Error;
            if (problem_.isEmpty() && !stopRequested_) problem_ = outcome.Error;
        }
        if (!stopRequested_) ReportError(outcome.Error);
        SetStatus(CaptureStatus::OpenFailed);
        return;
    }
    {
        std::lock_guard lock(lock_);
        if (!outcome.Ok && !stopRequested_) endError_ = outcome.Error;
    }
    SetStatus(CaptureStatus::Ended);
}

bool TSniffThread::RunFastReplay(CaptureFileReader &file)
{
    // The file is read between frames, so its frames are counted in batches, one hold of the
    // counter lock each: kept where they lie when the reader's block holds them until the next
    // read, copied out of the library's buffer otherwise.
    FrameBatch batch;
    file.BeforeRead = [&] { batch.Count(context_); };
    const bool inPlace = file.InPlace();
    pcap_pkthdr header;
    const unsigned char *bytes = nullptr;
    CaptureFileReader::Next next = CaptureFileReader::Next::End;
    while (!stopRequested_ && (next = file.Read(header, bytes)) == CaptureFileReader::Next::Frame) {
        if (inPlace) batch.AddInPlace(&header, bytes);
        else batch.Add(&header, bytes);
        if (batch.Full()) batch.Count(context_);
    }
    batch.Count(context_);
    file.BeforeRead = nullptr;
    return next != CaptureFileReader::Next::Broken;
}

bool TSniffThread::RunPacedReplay(CaptureFileReader &file)
{
    using namespace std::chrono;
    // No frame may be due further away than this: a broken time stamp must not overflow the clock.
    constexpr std::int64_t maxDelayMicroseconds = std::int64_t(10) * 365 * 24 * 3600 * 1000000;
    const steady_clock::time_point start = steady_clock::now();
    bool first = true;
    std::int64_t t0 = 0;
    pcap_pkthdr header;
    const unsigned char *bytes = nullptr;
    CaptureFileReader::Next next = CaptureFileReader::Next::End;
    while (!stopRequested_ && (next = file.Read(header, bytes)) == CaptureFileReader::Next::Frame) {
        const std::int64_t stamp = std::int64_t(header.ts.tv_sec) * 1000000 + header.ts.tv_usec;
        if (first) {
            t0 = stamp;
            first = false;
        }
        std::int64_t delay = stamp - t0;
        if (delay > maxDelayMicroseconds) delay = maxDelayMicroseconds;
        const steady_clock::time_point due = start + microseconds(delay);
        if (due > steady_clock::now() && !SleepUntil(due)) return true;
        PacketHandler(reinterpret_cast<unsigned char *>(&context_), &header, bytes);
    }
    return next != CaptureFileReader::Next::Broken;
}

} // namespace tarnwick
