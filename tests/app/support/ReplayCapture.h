// Captures for the program's end-to-end runs: IPv4 frames between a remote address (203.0.113.7)
// and a LAN address (192.168.0.5) on Ethernet, written with pcap_dump; only the first 34 bytes
// (the addresses) are captured, the wire length is the frame's own.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace test {

struct Frame {
    double at;          // seconds after t0
    std::uint32_t len;  // on the wire
    bool download;      // remote to LAN, else LAN to remote
};

void WriteCapture(const QString &path, const std::vector<Frame> &frames, long t0);

} // namespace test
