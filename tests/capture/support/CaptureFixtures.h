// Frames and capture files made in the tests: IPv4 frames of a given link type with chosen
// addresses and lengths, fed straight to the packet handler or written to a pcap file.
#pragma once

#include "monitor/capture/SniffThread.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace tarnwick::test {

// The big-endian number of a canonical address text; fails the test on anything else.
std::uint32_t Ip(const char *text);

struct TestFrame {
    std::uint32_t Source = 0;
    std::uint32_t Destination = 0;
    std::uint32_t WireLength = 60; // the header's len
    std::int64_t CapturedLength = -1; // the header's caplen; -1: the whole frame up to 64 bytes
    std::int64_t StampMicros = 0;  // time stamp, microseconds since the epoch
};

// The bytes of a frame of link type `linkType` carrying an IPv4 header with the two addresses,
// `size` bytes long (at least the headers).
std::vector<unsigned char> FrameBytes(int linkType, std::uint32_t source, std::uint32_t destination, std::size_t size = 64);

// Runs the packet handler on one frame as the capture loop would (Ethernet unless told otherwise).
void Feed(MonitorState &state, const TestFrame &frame, int linkType = 1 /* DLT_EN10MB */);

// Writes the frames to a pcap file with pcap_dump.
void WritePcap(const QString &path, const std::vector<TestFrame> &frames, int linkType = 1 /* DLT_EN10MB */);

// A copy of the counters that the handler writes, taken under the counter lock.
struct Counters {
    FrameTotals Totals;
    std::int32_t FapBytes = 0;
    FrameCounters Frames;
    bool operator==(const Counters &) const = default;
};
Counters Read(const MonitorState &state);

} // namespace tarnwick::test
