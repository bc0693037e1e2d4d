// The capture thread: opens the chosen device (or replays a capture file) and feeds every frame
// to the packet handler, which counts it into the shared state.
#pragma once

#include "monitor/core/MonitorState.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

struct pcap;
struct pcap_pkthdr;

namespace tarnwick {

// What the packet handler needs: the state, and where the two IPv4 addresses lie in a frame of
// the device's link type (Ethernet: bytes 26..29 and 30..33).
struct CaptureContext {
    MonitorState *State = nullptr;
    int SourceOffset = 26; // negative: a link type that is not handled, nothing is counted
};

// Offset of the IPv4 source address for a pcap link type (DLT_*); -1 when not handled.
int SourceAddressOffset(int linkType);

// The per-frame callback in the capture library's form; `user` is a CaptureContext*.
// Counts the frame's wire length as download, upload or nothing under the counter lock.
void PacketHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes);

class TSniffThread {
public:
    // Live capture on device DeviceIndex of state.AllDevs, which the thread releases.
    explicit TSniffThread(MonitorState &state);
    ~TSniffThread(); // stops and joins

    std::int32_t DeviceIndex = 0;

    // Replay instead of live capture: the frames of a pcap file, paced by their time stamps
    // (or as fast as possible). Set before Resume().
    QString ReplayFile;
    bool ReplayFast = false;

    void Resume(); // starts the thread ("created suspended, then resumed")
    // Breaks the capture loop and joins the thread; afterwards the handler never runs again.
    void Stop();
    bool Running() const;

private:
    void Execute();
    MonitorState &state_;
    CaptureContext context_;
    std::thread thread_;
    std::atomic<pcap *> handle_{nullptr};
    std::atomic<bool> stopRequested_{false};
};

} // namespace tarnwick
