// Shared by the capture benchmarks and the capture tool: a deterministic mix of frames, the
// address lists they are classified against, the pcap files written from them, and the
// text-and-list classification of the original design that the handler is measured against.
#pragma once

#include "monitor/capture/SniffThread.h"

#include <QStringList>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct pcap_pkthdr;

namespace tarnwick::bench {

// The one LAN address of the generated traffic.
inline constexpr const char *LanAddress = "192.168.0.5";

// LAN and ignored lists of `entries` entries each: the address in use plus filler addresses
// that the traffic never carries.
struct BenchLists {
    QStringList Lan;
    QStringList Ignored;
    QStringList Ipv6Local;   // the LAN's /56 plus filler /64s
    QStringList Ipv6Ignored; // the busiest IPv6 remote host plus filler /48s
};
BenchLists MakeLists(int entries);
// Applies the lists with UseAll192 off, so that every frame goes through both lists; IPv6
// counted, the adapter's prefixes not used (there is no adapter).
void ApplyLists(MonitorState &state, const BenchLists &lists);

// A frame of the generated mix: 45 % download from one of 64 remote hosts (some of them in the
// ignored list), 45 % upload, 10 % traffic between other hosts.
struct MixFrame {
    std::uint32_t Source;
    std::uint32_t Destination;
    std::uint32_t WireLength;
};
class FrameMix {
public:
    explicit FrameMix(std::uint64_t seed = 0x7a2b9c4d1e3f5a6bULL) : state_(seed) {}
    MixFrame Next();

private:
    std::uint64_t state_;
};

// Ethernet + IPv4 header bytes (54 bytes) of a frame.
void FillFrame(unsigned char *bytes54, std::uint32_t source, std::uint32_t destination, std::uint32_t wireLength);

// The IPv6 mix in the same proportions: downloads from 64 remote hosts (one of them ignored) to
// the LAN address, uploads back, and traffic between other hosts.
inline constexpr const char *Ipv6LanAddress = "2001:db8:17:a05::5";
struct MixFrame6 {
    std::array<unsigned char, 16> Source;
    std::array<unsigned char, 16> Destination;
    std::uint32_t WireLength;
};
class FrameMix6 {
public:
    explicit FrameMix6(std::uint64_t seed = 0x3c6ef372fe94f82bULL) : state_(seed) {}
    MixFrame6 Next();

private:
    std::uint64_t state_;
};

// Room for any frame header below: Ethernet, two tags, IPv6.
inline constexpr std::size_t MaxHeaderBytes = 14 + 8 + 40;

// Ethernet header, `tags` 802.1Q tags, then an IPv4 or IPv6 header; returns the bytes written.
std::size_t FillTaggedFrame(unsigned char *bytes, int tags, std::uint32_t source, std::uint32_t destination,
                            std::uint32_t wireLength);
std::size_t FillFrame6(unsigned char *bytes, int tags, const MixFrame6 &frame);

// The handler as it was before it read the frame type: the two IPv4 addresses at bytes 26..33 of
// every frame, whatever it carries. The measure for what reading the type may cost.
void FixedOffsetHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes);

// Writes `frames` frames of the mix spread evenly over `seconds` of capture time, headers only
// (captured length 54, as a capture with a short snapshot length). Returns false with a message.
bool WriteMixFile(const std::string &path, std::int64_t frames, double seconds, std::string &error);

// The small capture a newcomer can replay: a minute of browsing and two downloads to 192.168.0.5,
// with a little traffic of other hosts.
bool WriteSampleFile(const std::string &path, std::string &error);

// The original design, for comparison only: both addresses formatted as text, then searched in
// the text lists (letters without regard to case) under the lock.
struct TextContext {
    MonitorState *State = nullptr;
    QStringList Lan;
    QStringList Ignored;
    bool UseAll192 = false;
};
void TextAndListHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes);

} // namespace tarnwick::bench
