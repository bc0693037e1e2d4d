// The capture thread: opens the chosen device (or replays a capture file) and feeds every frame
// to the packet handler, which counts it into the shared state.
#pragma once

#include "monitor/capture/CaptureHelper.h"
#include "monitor/capture/Ipv6Verdicts.h"
#include "monitor/core/MonitorState.h"

#include <QString>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct pcap;
struct pcap_pkthdr;

namespace tarnwick {

// Told of every frame the handler counts, with its direction, while the counter lock is held:
// per-device counting hangs here. Never allocates and never blocks.
class CountedFrames {
public:
    CountedFrames() = default;
    // A copy has no last side: its counters are the copy's own.
    CountedFrames(const CountedFrames &) noexcept {}
    CountedFrames &operator=(const CountedFrames &) noexcept
    {
        last4_ = last6_ = {};
        return *this;
    }
    virtual ~CountedFrames() = default;
    // `frame` is the whole captured frame of link type `linkType`; `ip` its IPv4 or IPv6 header
    // (whose addresses were captured whole); `download` false for an upload.
    virtual void CountedIpv4(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                             std::int64_t length) noexcept = 0;
    virtual void CountedIpv6(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                             std::int64_t length) noexcept = 0;

    // What the handler calls. A busy link's frames come in long runs of one device's transfer,
    // so a frame of the same local side as the last one the implementation named is added to
    // that side's counters right here, without a call; any other goes to CountedIpv4/6.
    void TellIpv4(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                  std::int64_t length) noexcept
    {
        std::uint32_t address;
        std::memcpy(&address, ip + (download ? 16 : 12), 4);
        const std::uint64_t differs = ((LocalMacBits(frame, download) & last4_.MacMask) ^ last4_.Mac) |
                                      (address ^ last4_.Lo) | std::uint32_t(linkType ^ last4_.Link);
        if (differs == 0) [[likely]] last4_.Bytes[download ? 0 : 1] += length;
        else CountedIpv4(linkType, frame, ip, download, length);
    }
    void TellIpv6(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                  std::int64_t length) noexcept
    {
        std::uint64_t hi, lo;
        std::memcpy(&hi, ip + (download ? 24 : 8), 8);
        std::memcpy(&lo, ip + (download ? 32 : 16), 8);
        const std::uint64_t differs = ((LocalMacBits(frame, download) & last6_.MacMask) ^ last6_.Mac) |
                                      (hi ^ last6_.Hi) | (lo ^ last6_.Lo) | std::uint32_t(linkType ^ last6_.Link);
        if (differs == 0) [[likely]] last6_.Bytes[download ? 0 : 1] += length;
        else CountedIpv6(linkType, frame, ip, download, length);
    }

protected:
    // The local side of a frame (the receiver of a download, the sender of an upload) as the
    // frame holds it: the link type, the MAC's bytes where they are compared (MacMask), the
    // address's bytes (an IPv4 address in Lo alone), and the down and up counters its frames go
    // to. An implementation names a side here only when adding the length there is all that any
    // later frame of that side needs until it names another; Link -1 is none.
    struct LastSide {
        int Link = -1;
        std::uint64_t Mac = 0, MacMask = 0;
        std::uint64_t Hi = 0, Lo = 0;
        std::int64_t *Bytes = nullptr;
    };
    // The 48 bits of the local side's MAC as they lie in the frame, from one 8-byte load of bytes
    // 0..7 or 6..13. The IPv4 or IPv6 header's addresses were captured whole, so at least 20 bytes
    // of the frame are there whatever the link type; without Ethernet they are not a MAC, and
    // MacMask leaves them out.
    static std::uint64_t LocalMacBits(const unsigned char *frame, bool download) noexcept
    {
        std::uint64_t word;
        std::memcpy(&word, frame + (download ? 0 : 6), 8);
        if constexpr (std::endian::native == std::endian::little) return word & 0xFFFF'FFFF'FFFFULL;
        else return word >> 16;
    }
    LastSide last4_, last6_;
};

// What the packet handler needs: the state, and the link type of the device or file (DLT_*),
// which says where a frame's type and its network header lie.
struct CaptureContext {
    MonitorState *State = nullptr;
    int LinkType = 1; // DLT_EN10MB; a link type that is not handled counts nothing
    // Each frame takes and releases the counter lock, unless Batched: then the first frame of a
    // batch takes it and keeps it until EndBatch. A live capture hands its frames over in short
    // batches with nothing but the handler between them, so a busy link pays for one lock per
    // batch rather than one per frame.
    bool Batched = false;
    std::mutex *Held = nullptr; // the counter lock while a batch holds it
    Ipv6Verdicts Verdicts;      // the handler's own, on the capture thread
    CountedFrames *Devices = nullptr; // per-device counting; null when it is off
};

// Ends a batch: releases the counter lock if a frame of the batch took it.
void EndBatch(CaptureContext &context) noexcept;

// No frame byte past this offset is ever read by the packet handler: the deepest header it reads
// ends at byte 76 (Linux cooked v2, two VLAN tags, PPPoE, IPv6).
inline constexpr std::size_t kHandlerBytes = 128;

// The most frames a live capture hands over in one batch: the longest the user-interface thread
// can wait for the counter lock is the handling of this many frames.
inline constexpr int kBatchFrames = 64;

// Offset of the IPv4 source address for a pcap link type (DLT_*) when the frame carries IPv4
// right after the link header; -1 when the link type is not handled.
int SourceAddressOffset(int linkType);

// The per-frame callback in the capture library's form; `user` is a CaptureContext*.
// Reads the frame's type at the link type's offsets (up to two VLAN tags, PPPoE sessions), then
// counts an IPv4 or IPv6 frame's wire length as download, upload or nothing under the counter
// lock (the frame's own, or the batch's). Any other frame, and one too short for the header it claims, counts nothing; no byte
// past the captured length is read.
void PacketHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes);

// Frames of a capture file gathered for one hold of the counter lock. The file is read between
// frames, which must not happen under the lock, so the frames are kept and counted together: by
// a copy of their header and of the bytes the handler reads (Add), or, when they lie in a block
// that is not overwritten before the batch is counted, by where they lie (AddInPlace). Its room
// is allocated once, when it is made.
class FrameBatch {
public:
    FrameBatch();
    ~FrameBatch();
    FrameBatch(const FrameBatch &) = delete;
    FrameBatch &operator=(const FrameBatch &) = delete;
    bool Full() const noexcept { return count_ == kBatchFrames; }
    bool Empty() const noexcept { return count_ == 0; }
    // Keeps a frame; the batch must not be full.
    void Add(const pcap_pkthdr *header, const unsigned char *bytes) noexcept;
    // Keeps a frame's header and the place of its bytes, which must stay there until Count.
    void AddInPlace(const pcap_pkthdr *header, const unsigned char *bytes) noexcept;
    // Counts the kept frames in their order under one hold of the counter lock, and empties the batch.
    void Count(CaptureContext &context) noexcept;

private:
    struct Kept;
    struct Storage;
    int count_ = 0;
    std::unique_ptr<Storage> storage_;
};

// The one-line message for a capture file that cannot be opened (replay), naming the file.
QString CaptureFileError(const QString &path, const char *pcapError);

class CaptureFileReader;
class PcapStreamReader;

// Where a capture thread stands. Created: constructed, not resumed. Opening: looking for and
// opening the device or file. Capturing: the capture loop runs. Ended: the loop returned (end of
// file, device error or Stop). OpenFailed: the device or file could not be opened; the error has
// been reported.
enum class CaptureStatus { Created, Opening, Capturing, Ended, OpenFailed };

class TSniffThread {
public:
    // Live capture on the device named DeviceName (none chosen when empty: nothing is opened).
    // The capture itself is done by the capture helper, whose stream the thread reads as it
    // reads a capture file, but as soon as it comes.
    explicit TSniffThread(MonitorState &state);
    ~TSniffThread(); // stops and joins
    TSniffThread(const TSniffThread &) = delete;
    TSniffThread &operator=(const TSniffThread &) = delete;

    QString DeviceName;
    // The helper's capture settings (a test makes the kernel's buffer tiny to see frames lost).
    HelperSettings Helper;
    // False: a device that cannot be opened is not reported through ReportError (a capture
    // that is tried again every few seconds reports its first failure only).
    bool ReportOpenFailure = true;

    // Replay instead of live capture: the frames of a pcap file, paced by their time stamps
    // (or as fast as possible). Set before Resume().
    QString ReplayFile;
    bool ReplayFast = false;
    // Per-device counting of the frames counted, when set before Resume(); it must outlive the thread.
    CountedFrames *Devices = nullptr;
    // A fast replay whose ticks come from the file: the frames and the ticks interleave on the
    // capture's own clock (ReplayOnCaptureClock) on this thread. Set before Resume(); a tick
    // that returns false, and Stop(), end the replay.
    std::function<bool(int k, double unixSeconds)> ReplayTick;
    std::function<long long(int k, double unixSeconds, int until)> ReplayQuiet;

    void Resume(); // starts the thread ("created suspended, then resumed"); only the first call counts
    // Breaks the capture loop and joins the thread; afterwards the handler never runs again.
    // Safe before Resume, while the device is still being opened, and when called again.
    void Stop();
    bool Running() const;

    CaptureStatus Status() const { return status_.load(); }
    // Waits until the thread has ended or failed to open (or the time is up); true when it has.
    // A thread that was never resumed never gets there.
    bool WaitUntilFinished(std::chrono::milliseconds timeout);
    // Waits until the device or file is open (Capturing) or the open failed; true when it has.
    bool WaitUntilOpened(std::chrono::milliseconds timeout);
    // The text that was reported when the open failed (also passed to ReportError); empty otherwise.
    QString OpenError() const;
    // Why the capture loop ended before its time (a replayed file that breaks off midway, a
    // device that failed), once Ended; empty after the normal end of a file and after Stop().
    QString EndError() const;
    // Why a live capture could not start or ended: the helper's own message (for example that
    // this user may not capture), or the library's; empty while it runs and after Stop().
    QString Problem() const;
    // Whether that problem is a want of capture rights (then it is not reported through
    // ReportError either: a program says it in its own way, without a message box at start).
    CaptureDenial Denial() const;

private:
    void Execute();
    // False when the file breaks off (its reader says why).
    bool RunPacedReplay(CaptureFileReader &file);
    void RunReplayOnCaptureClock();
    bool RunFastReplay(CaptureFileReader &file);
    // False when the helper's stream is broken (the reader says why).
    bool RunLive(PcapStreamReader &stream);
    // Starts the helper and reads its stream's header; null when it did not start capturing.
    std::unique_ptr<PcapStreamReader> OpenHelperStream(const QString &device);
    // Ends the helper and keeps its message as the problem (unless stopping).
    void FinishHelper();
    // The IPv6 prefixes of the device's addresses, as the system reports them now.
    void ReadAdapterPrefixes(const char *deviceName);
    void SetStatus(CaptureStatus status);
    // Sleeps until `due` or until Stop(); false when stopped.
    bool SleepUntil(std::chrono::steady_clock::time_point due);

    MonitorState &state_;
    CaptureContext context_;
    std::thread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<CaptureStatus> status_{CaptureStatus::Created};
    std::atomic<bool> resumed_{false};

    // Guards the helper against being ended while Stop() wakes its stream, the status waits, and
    // the paced replay's sleep.
    mutable std::mutex lock_;
    std::condition_variable wake_;
    QString openError_;
    QString endError_;
    QString problem_;
    CaptureDenial denial_ = CaptureDenial::None;
    // The running helper, once started; Stop() ends it, which ends its stream.
    std::unique_ptr<CaptureHelperProcess> helper_;
    // The helper's dropped-frame figures already added to the state (its counts are its own run's).
    std::uint64_t droppedSeen_ = 0;
};

} // namespace tarnwick
