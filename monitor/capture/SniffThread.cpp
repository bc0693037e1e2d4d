#include "monitor/capture/SniffThread.h"

#include "monitor/core/Core.h"

#include <pcap/pcap.h>

#include <climits>
#include <cstdint>

namespace tarnwick {

namespace {

std::uint32_t ReadAddress(const unsigned char *p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

bool IsLocal(const MonitorState &state, std::uint32_t address) noexcept
{
    return state.LanSet.Contains(address) || (state.UseAll192 && (address >> 16) == 0xC0A8U);
}

// The per-second counters stay 32-bit (the tick and the display read them as such); a sum past
// the top would be undefined behaviour, so it stops there instead. Only a second of more than
// 2 GiB gets there.
void AddSaturated(std::int32_t &counter, std::int64_t amount) noexcept
{
    const std::int64_t sum = std::int64_t(counter) + amount;
    counter = sum > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(sum);
}

void CountPacket(MonitorState &state, std::int64_t length) noexcept
{
    AddSaturated(state.TickPackets, 1);
    state.AvgPacketSize = static_cast<float>(0.999 * static_cast<double>(state.AvgPacketSize) + 0.001 * static_cast<double>(length));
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
    const auto *context = reinterpret_cast<const CaptureContext *>(user);
    const int offset = context->SourceOffset;
    // A frame too short to hold both addresses is not counted: no byte past caplen is read.
    if (offset < 0 || std::int64_t(header->caplen) < std::int64_t(offset) + 8) return;
    const std::uint32_t source = ReadAddress(bytes + offset);
    const std::uint32_t destination = ReadAddress(bytes + offset + 4);
    const std::int64_t length = header->len;

    MonitorState &state = *context->State;
    std::lock_guard lock(state.CounterLock);
    const bool sourceLocal = IsLocal(state, source);
    const bool destinationLocal = IsLocal(state, destination);
    if (!sourceLocal && destinationLocal) {
        if (state.IgnoredSet.Contains(source)) return;
        state.TotalDown += length;
        std::int64_t fap = std::int64_t(state.FapBytes) + length;
        if (fap < 0) fap = 0;
        if (fap > state.FapMax) fap = state.FapMax;
        state.FapBytes = static_cast<std::int32_t>(fap);
        AddSaturated(state.TickDownBytes, length);
        state.PacketsReceived += 1;
        CountPacket(state, length);
    } else if (sourceLocal && !destinationLocal) {
        if (state.IgnoredSet.Contains(destination)) return;
        state.TotalUp += length;
        AddSaturated(state.TickUpBytes, length);
        state.PacketsSent += 1;
        CountPacket(state, length);
    }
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
        // The loop owner closes the handle only under this lock, so it is alive here.
        if (pcap *handle = handle_.load()) pcap_breakloop(handle);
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
    SetStatus(CaptureStatus::Opening);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const bool replay = !ReplayFile.isEmpty();
    pcap_t *handle = nullptr;
    QString failure;

    // The device list belongs to this thread from here on; it is released once the device has
    // been tried (a replay does not need it either). Taken under the lock because the state
    // object is shared, but freed outside it.
    pcap_if_t *devices = nullptr;
    {
        std::lock_guard lock(state_.CounterLock);
        devices = state_.AllDevs;
    }
    if (replay) {
        const QByteArray path = ReplayFile.toLocal8Bit();
        handle = pcap_open_offline(path.constData(), errbuf);
        if (!handle) failure = CaptureFileError(ReplayFile, errbuf);
    } else {
        pcap_if_t *device = devices;
        for (std::int32_t i = 0; device && i < DeviceIndex; ++i) device = device->next;
        if (device && DeviceIndex >= 0) handle = pcap_open_live(device->name, 65536, 1, 1000, errbuf);
        // The program's one message for this; the library's own text is not shown.
        if (!handle) failure = QStringLiteral("Could not open device");
    }
    {
        std::lock_guard lock(state_.CounterLock);
        if (state_.AllDevs == devices) state_.AllDevs = nullptr;
    }
    if (devices) pcap_freealldevs(devices);

    if (!handle) {
        {
            std::lock_guard lock(lock_);
            openError_ = failure;
        }
        // Reported before the status changes, so whoever sees OpenFailed finds the report made.
        if (!stopRequested_) ReportError(failure);
        SetStatus(CaptureStatus::OpenFailed);
        return;
    }

    context_.SourceOffset = SourceAddressOffset(pcap_datalink(handle));
    {
        std::lock_guard lock(lock_);
        if (stopRequested_) {
            pcap_close(handle);
            status_ = CaptureStatus::Ended;
            wake_.notify_all();
            return;
        }
        handle_ = handle;
        status_ = CaptureStatus::Capturing;
        wake_.notify_all();
    }

    int rc = 0;
    if (replay && !ReplayFast)
        rc = RunPacedReplay(handle);
    else
        rc = pcap_loop(handle, 0, PacketHandler, reinterpret_cast<unsigned char *>(&context_));

    {
        std::lock_guard lock(lock_);
        handle_ = nullptr;
        if (rc == PCAP_ERROR && !stopRequested_)
            endError_ = replay ? CaptureFileError(ReplayFile, pcap_geterr(handle)) : QString::fromLocal8Bit(pcap_geterr(handle));
    }
    pcap_close(handle);
    SetStatus(CaptureStatus::Ended);
}

int TSniffThread::RunPacedReplay(pcap *handle)
{
    using namespace std::chrono;
    // No frame may be due further away than this: a broken time stamp must not overflow the clock.
    constexpr std::int64_t maxDelayMicroseconds = std::int64_t(10) * 365 * 24 * 3600 * 1000000;
    const steady_clock::time_point start = steady_clock::now();
    bool first = true;
    std::int64_t t0 = 0;
    pcap_pkthdr *header = nullptr;
    const unsigned char *bytes = nullptr;
    int rc = 0;
    while (!stopRequested_ && (rc = pcap_next_ex(handle, &header, &bytes)) == 1) {
        const std::int64_t stamp = std::int64_t(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
        if (first) {
            t0 = stamp;
            first = false;
        }
        std::int64_t delay = stamp - t0;
        if (delay > maxDelayMicroseconds) delay = maxDelayMicroseconds;
        const steady_clock::time_point due = start + microseconds(delay);
        if (due > steady_clock::now() && !SleepUntil(due)) return 0;
        PacketHandler(reinterpret_cast<unsigned char *>(&context_), header, bytes);
    }
    return rc;
}

} // namespace tarnwick
