// Ethernet frames between LAN devices (by MAC) and the outside, for the per-device tests: the
// frames of the capture tests' builder with the MACs of the test's choosing, fed to the packet
// handler or written to a capture file.
#pragma once

#include "monitor/capture/SniffThread.h"
#include "tests/capture/support/FrameBuilder.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <string>
#include <stdexcept>
#include <vector>

namespace tarnwick::test {

struct DeviceFrame {
    std::string SourceMac;
    std::string DestinationMac;
    std::string Source;      // IPv4 or IPv6 text
    std::string Destination;
    std::uint32_t WireLength = 100;
    std::int64_t StampMicros = 0;
};

inline void PutMac(unsigned char *p, const char *text)
{
    unsigned v[6];
    if (std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        throw std::invalid_argument(std::string("not a MAC: ") + text);
    for (int i = 0; i < 6; ++i) p[i] = static_cast<unsigned char>(v[i]);
}

inline std::vector<unsigned char> DeviceFrameBytes(const DeviceFrame &f)
{
    FrameShape shape;
    const bool v6 = f.Source.find(':') != std::string::npos;
    shape.Kind = v6 ? Payload::IPv6 : Payload::IPv4;
    shape.Source = v6 ? V6(f.Source.c_str()) : V4(f.Source.c_str());
    shape.Destination = v6 ? V6(f.Destination.c_str()) : V4(f.Destination.c_str());
    std::vector<unsigned char> bytes = BuildFrame(DLT_EN10MB, shape);
    PutMac(bytes.data(), f.DestinationMac.c_str());
    PutMac(bytes.data() + 6, f.SourceMac.c_str());
    return bytes;
}

// Runs the handler on the frame as a capture would, with the table told of what it counts.
inline void FeedDevice(CaptureContext &context, const DeviceFrame &f)
{
    const std::vector<unsigned char> bytes = DeviceFrameBytes(f);
    pcap_pkthdr header{};
    header.len = f.WireLength;
    header.caplen = std::uint32_t(bytes.size());
    PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, bytes.data());
}

inline void WriteDevicePcap(const QString &path, const std::vector<DeviceFrame> &frames)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    if (!dumper) throw std::runtime_error("cannot write the capture file");
    for (const DeviceFrame &f : frames) {
        const std::vector<unsigned char> bytes = DeviceFrameBytes(f);
        pcap_pkthdr header{};
        header.ts.tv_sec = f.StampMicros / 1000000;
        header.ts.tv_usec = f.StampMicros % 1000000;
        header.len = f.WireLength;
        header.caplen = std::uint32_t(bytes.size());
        pcap_dump(reinterpret_cast<unsigned char *>(dumper), &header, bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

} // namespace tarnwick::test
