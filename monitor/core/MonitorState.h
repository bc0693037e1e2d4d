// The shared monitoring state: the settings and counters that the capture thread's packet
// handler, the once-a-second tick, the options dialog and the monitor window all work on.
// One instance is owned by the options form (or by the headless runner). Every field that the
// capture thread touches is guarded by CounterLock; the rest belong to the user-interface thread.
//
// The settings the engine runs on are the state's own fields. What changes every second is kept
// in three small values, each taken, compared and zeroed whole:
// - FrameCounters: what the packet handler counted since the last tick. The tick takes them and
//   zeroes them in one step (TakeFrames), so a frame lands in exactly one tick.
// - FrameTotals: what the packet handler counted since the start (or the last reset). They are
//   written by the handler with the frame counters, under the same lock and on every frame, but
//   they are not the second's: the tick only reads them, and only the resets zero them. They stay
//   a separate value because of that. The lost frames (CaptureDroppedFrames) are not among them:
//   the helper's statistics write them, not the handler, no reset zeroes them, and they say how
//   well the capture goes, not what the traffic was.
// - SmoothedRates: the rates the tick smooths from one second to the next. They are what the
//   tick carries over besides the bucket, so two ticks that leave equal rates, equal totals and
//   an equal bucket leave the model as they found it (the quiet span compares exactly that).
#pragma once

#include "monitor/core/AddressSet.h"
#include "monitor/core/Ipv6Prefix.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tarnwick {

// Whether the live capture is refused for want of capture rights, and which: the user may not run
// the capture helper (not a member of its group), or the helper ran but holds no capture rights.
enum class CaptureDenial { None, NotAllowedToRun, HelperWithoutRights };

// What the packet handler counted since the last tick (guarded by CounterLock). 64-bit: a fast
// replay's second, or a 10 Gbit/s link's, holds more than 2 GiB.
struct FrameCounters {
    std::int64_t TickDownBytes = 0;
    std::int64_t TickUpBytes = 0;
    std::int64_t TickFapBytes = 0; // download bytes that raised FapBytes (not clamped away)
    std::int64_t TickPackets = 0;
    bool operator==(const FrameCounters &) const = default;
};

// What the packet handler counted since the start or the last reset (guarded by CounterLock).
// 64-bit: a 32-bit total wraps after 2 GiB.
struct FrameTotals {
    std::int64_t TotalDown = 0;      // bytes counted as download
    std::int64_t TotalUp = 0;
    std::int64_t PacketsSent = 0;
    std::int64_t PacketsReceived = 0;
    // The mean packet size; it moves only with the two packet counts (and is reset with them), so
    // equal counts and no frame between mean an equal average.
    float AvgPacketSize = 0.0f;
    bool operator==(const FrameTotals &) const = default;
};

// The rates the tick smooths from second to second (the tick's thread alone writes them).
struct SmoothedRates {
    float DownSpeedAvg = 0.0f;
    std::int32_t DownSpeedInstant = 0;
    float UpSpeedAvg = 0.0f;
    float UpSpeedInstant = 0.0f;
    std::int32_t DownRateSmoothed = 0;
    // The upload rate smoothed as DownRateSmoothed, on every tick, so that it too falls to 0 when
    // traffic stops (UpSpeedAvg keeps its last value): for the allowance's time to run out.
    std::int32_t UpRateSmoothed = 0;
    bool operator==(const SmoothedRates &) const = default;
};

struct MonitorState {
    // ---- Options form state ------------------------------------------------------------
    std::int32_t FapBytes = 0;       // bucket fill in bytes; 0 = full allowance available
    std::int32_t FapRecharge = 4096; // bytes per second
    std::int32_t FapMaxOnPeak = 96888422;
    std::int32_t FapMaxOffPeak = 267386880;
    std::int32_t FapMax = 96888422;  // the limit in force
    double OffPeakStart = 0.0;       // date-time; only the time of day is used
    double OffPeakEnd = 0.0;
    std::int32_t ThrottleLimit = 64592281;
    std::int32_t AdapterIndex = -1;
    QStringList LanIps;              // address texts in list order, as shown and saved
    QStringList IgnoredIps;
    QString PingHost;
    std::int32_t PingTimeout = 10000; // milliseconds
    std::int32_t PingTtl = 64;
    std::int32_t PingSize = 32;
    bool TrayTextMode = false;
    bool AutoStart = false;
    bool OnTop = false;
    bool CaptureNotStarted = true;
    bool FirstActivation = true;
    bool CutOff = false;
    std::int32_t CutOffMargin = 1000000;
    bool UseAll192 = true;
    bool UseOffPeak = false;
    std::int32_t HistLength = 60;
    bool AutoAxis = false;

    // ---- Monitor window counters -------------------------------------------------------
    FrameCounters Frames;            // shared
    FrameTotals Totals;              // shared
    SmoothedRates Rates;
    // The fill the tick before left, set by the tick's owner. Not among the rates: it is the
    // bucket's fill a second late, and one tick at rest already leaves it equal to the fill.
    std::int32_t PrevFapBytes = 0;
    // shared: frames the live capture lost (its buffer was full, or the interface dropped them)
    // since the program started; the tick reports it, nothing resets it.
    std::int64_t CaptureDroppedFrames = 0;
    // Why the live capture is not counting now (the capture helper's message); empty while it
    // counts. User-interface thread only.
    QString CaptureProblem;
    // Whether CaptureProblem is a want of capture rights. User-interface thread only.
    CaptureDenial CaptureDenied = CaptureDenial::None;

    // ---- Guarding ----------------------------------------------------------------------
    // The counter lock: held only for short updates, never around I/O, a message box or a redraw.
    mutable std::mutex CounterLock;

    // The frame counters of the second, zeroed in the same step under the lock, so a frame
    // counted meanwhile lands in exactly one tick.
    FrameCounters TakeFrames()
    {
        std::lock_guard lock(CounterLock);
        return std::exchange(Frames, {});
    }

    // Fast lookup forms of LanIps and IgnoredIps for the packet handler; rebuilt by the
    // functions below and swapped in under CounterLock, so a frame never sees a list half-changed.
    AddressSet LanSet;
    AddressSet IgnoredSet;

    // ---- IPv6 counting (section [IPv6]; changed through monitor/core/Ipv6Settings.h) -------
    bool CountIpv6 = true;              // guarded: IPv6 frames are counted at all
    bool Ipv6UseAdapterPrefixes = true; // guarded: the capture device's own prefixes are local
    QStringList Ipv6LocalPrefixes;      // canonical texts in list order, as shown and saved
    QStringList Ipv6IgnoredPrefixes;
    PrefixSet Ipv6LocalSet;             // guarded: lookup forms of the two lists
    PrefixSet Ipv6IgnoredSet;
    PrefixSet Ipv6AdapterSet;           // guarded: the device's prefixes, read when capture starts

    // Replace a whole list (settings load, tests). Only the user-interface thread changes the
    // lists; the lock covers the swap, so the handler sees the old list or the new, never half.
    void SetLanIps(const QStringList &ips);
    void SetIgnoredIps(const QStringList &ips);
    // Dialog edits: append when not already held (exact text), remove at a position.
    // AddLanIp/AddIgnoredIp return false when the text is already in the list.
    bool AddLanIp(const QString &ip);
    bool AddIgnoredIp(const QString &ip);
    void RemoveLanIpAt(int index);
    void RemoveIgnoredIpAt(int index);

private:
    void ReplaceList(QStringList &list, AddressSet &set, QStringList next);
};

} // namespace tarnwick
