// The shared monitoring state: the settings and counters that the capture thread's packet
// handler, the once-a-second tick, the options dialog and the monitor window all work on.
// One instance is owned by the options form (or by the headless runner). Every field that the
// capture thread touches is guarded by CounterLock; the rest belong to the user-interface thread.
#pragma once

#include "monitor/core/AddressSet.h"
#include "monitor/core/Ipv6Prefix.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <mutex>

struct pcap_if;

namespace tarnwick {

// Whether the live capture is refused for want of capture rights, and which: the user may not run
// the capture helper (not a member of its group), or the helper ran but holds no capture rights.
enum class CaptureDenial { None, NotAllowedToRun, HelperWithoutRights };

struct MonitorState {
    // ---- Options form state ------------------------------------------------------------
    pcap_if *AllDevs = nullptr;      // device list from pcap_findalldevs; released by the capture thread
    std::int64_t TotalDown = 0;      // bytes counted as download (64-bit: a 32-bit total wraps after 2 GiB)
    std::int32_t FapBytes = 0;       // bucket fill in bytes; 0 = full allowance available
    std::int32_t FapRecharge = 4096; // bytes per second
    std::int32_t FapMaxOnPeak = 96888422;
    std::int32_t FapMaxOffPeak = 267386880;
    std::int32_t FapMax = 96888422;  // the limit in force
    double OffPeakStart = 0.0;       // date-time; only the time of day is used
    double OffPeakEnd = 0.0;
    std::int32_t ThrottleLimit = 64592281;
    std::int32_t AdapterIndex = -1;
    std::int64_t TotalUp = 0;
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
    float DownSpeedAvg = 0.0f;
    std::int64_t TickDownBytes = 0;  // shared: since the last tick
    std::int64_t TickUpBytes = 0;    // shared
    std::int64_t TickFapBytes = 0;   // shared: download bytes that raised FapBytes (not clamped away)
    std::int32_t DownSpeedInstant = 0;
    std::int32_t PrevFapBytes = 0;
    std::int64_t PacketsSent = 0;    // shared (64-bit, as the totals)
    std::int64_t PacketsReceived = 0; // shared
    std::int64_t TickPackets = 0;    // shared
    float AvgPacketSize = 0.0f;      // shared
    // shared: frames the live capture lost (its buffer was full, or the interface dropped them)
    // since the program started; the tick reports it, nothing resets it.
    std::int64_t CaptureDroppedFrames = 0;
    // Why the live capture is not counting now (the capture helper's message); empty while it
    // counts. User-interface thread only.
    QString CaptureProblem;
    // Whether CaptureProblem is a want of capture rights. User-interface thread only.
    CaptureDenial CaptureDenied = CaptureDenial::None;
    float UpSpeedAvg = 0.0f;
    float UpSpeedInstant = 0.0f;
    std::int32_t DownRateSmoothed = 0;
    // The upload rate smoothed as DownRateSmoothed, on every tick, so that it too falls to 0 when
    // traffic stops (UpSpeedAvg keeps its last value): for the allowance's time to run out.
    std::int32_t UpRateSmoothed = 0;

    // ---- Guarding ----------------------------------------------------------------------
    // The counter lock: held only for short updates, never around I/O, a message box or a redraw.
    mutable std::mutex CounterLock;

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
