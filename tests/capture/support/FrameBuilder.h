// Frames of every link type the handler reads, with what a provider's link carries around an IP
// header: VLAN tags, PPPoE sessions, other protocols. Header-only, so the program's end-to-end
// tests can write the same frames into their captures.
#pragma once

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::test {

using AddressBytes = std::array<unsigned char, 16>; // IPv4 uses the first four

inline AddressBytes V4(const char *text)
{
    AddressBytes a{};
    if (::inet_pton(AF_INET, text, a.data()) != 1) throw std::invalid_argument(std::string("not IPv4: ") + text);
    return a;
}

inline AddressBytes V6(const char *text)
{
    AddressBytes a{};
    if (::inet_pton(AF_INET6, text, a.data()) != 1) throw std::invalid_argument(std::string("not IPv6: ") + text);
    return a;
}

enum class Payload {
    IPv4,
    IPv6,
    Arp,      // an ARP request
    Unknown,  // Ethernet type 0x88B5, or a version / family that is not IP; its bytes 26..33 of an
              // Ethernet frame hold the two IPv4 addresses, as if to fool a reader that looks no further
    PppLcp,   // a PPPoE session frame carrying link control, not IP
};

struct FrameSpec {
    Payload Kind = Payload::IPv4;
    AddressBytes Source{};
    AddressBytes Destination{};
    int VlanTags = 0;   // 802.1ad outer tag first when there are two or more
    bool Pppoe = false; // inside a PPPoE session (Ethernet types only)
    // Bytes of the network header captured; the rest of the frame is cut (truncated capture).
    std::size_t NetworkBytesCaptured = std::numeric_limits<std::size_t>::max();
};

inline bool CarriesEtherType(int linkType)
{
    return linkType == DLT_EN10MB || linkType == DLT_LINUX_SLL || linkType == DLT_LINUX_SLL2;
}

// Whether the link type can carry the frame at all (tags, PPPoE and ARP need an Ethernet type;
// the IPv4-only and IPv6-only link types carry their own version only).
inline bool Carries(int linkType, const FrameSpec &f)
{
    if (!CarriesEtherType(linkType) && (f.VlanTags || f.Pppoe || f.Kind == Payload::Arp || f.Kind == Payload::PppLcp))
        return false;
    if (linkType == DLT_IPV4) return f.Kind == Payload::IPv4;
    if (linkType == DLT_IPV6) return f.Kind == Payload::IPv6;
    return true;
}

namespace detail {
inline void Put16(std::vector<unsigned char> &f, std::uint32_t v)
{
    f.push_back(static_cast<unsigned char>(v >> 8));
    f.push_back(static_cast<unsigned char>(v));
}
} // namespace detail

// The captured bytes of the frame (the wire length is the caller's).
inline std::vector<unsigned char> BuildFrame(int linkType, const FrameSpec &spec)
{
    using detail::Put16;
    std::vector<unsigned char> net;
    std::uint32_t etherType = 0x88B5;
    std::uint32_t pppProtocol = 0xC021;
    if (spec.Kind == Payload::IPv4) {
        net.assign(28, 0);
        net[0] = 0x45;
        net[3] = 28;
        net[8] = 64;
        net[9] = 17;
        std::copy_n(spec.Source.begin(), 4, net.begin() + 12);
        std::copy_n(spec.Destination.begin(), 4, net.begin() + 16);
        etherType = 0x0800;
        pppProtocol = 0x0021;
    } else if (spec.Kind == Payload::IPv6) {
        net.assign(48, 0);
        net[0] = 0x60;
        net[5] = 8;
        net[6] = 17;
        net[7] = 64;
        std::copy(spec.Source.begin(), spec.Source.end(), net.begin() + 8);
        std::copy(spec.Destination.begin(), spec.Destination.end(), net.begin() + 24);
        etherType = 0x86DD;
        pppProtocol = 0x0057;
    } else if (spec.Kind == Payload::Arp) {
        net = {0, 1, 8, 0, 6, 4, 0, 1, 2, 2, 2, 2, 2, 2, 192, 168, 0, 1, 0, 0, 0, 0, 0, 0, 192, 168, 0, 5};
        etherType = 0x0806;
    } else {
        // 40 bytes; at 12..19 (bytes 26..33 of an Ethernet frame) the two addresses.
        net.assign(40, 0);
        net[0] = 0x55; // neither version 4 nor 6
        std::copy_n(spec.Source.begin(), 4, net.begin() + 12);
        std::copy_n(spec.Destination.begin(), 4, net.begin() + 16);
    }
    if (spec.NetworkBytesCaptured < net.size()) net.resize(spec.NetworkBytesCaptured);

    // What follows the link header's type field: tags, PPPoE, then the network header.
    std::vector<unsigned char> chain;
    std::uint32_t firstType = spec.Pppoe ? 0x8864 : etherType;
    for (int i = 0; i < spec.VlanTags; ++i) {
        const bool last = i + 1 == spec.VlanTags;
        Put16(chain, 0x0064 + i); // priority 0, VLAN 100 + i
        Put16(chain, last ? firstType : 0x8100);
    }
    if (spec.VlanTags) firstType = spec.VlanTags > 1 ? 0x88A8 : 0x8100;
    if (spec.Pppoe) {
        chain.push_back(0x11);
        chain.push_back(0x00);
        Put16(chain, 0x1234);
        Put16(chain, static_cast<std::uint32_t>(net.size() + 2));
        Put16(chain, pppProtocol);
    }
    chain.insert(chain.end(), net.begin(), net.end());

    std::vector<unsigned char> f;
    switch (linkType) {
    case DLT_EN10MB:
        f.assign(12, 0x02);
        Put16(f, firstType);
        break;
    case DLT_LINUX_SLL:
        f = {0, 0, 0, 1, 0, 6, 2, 2, 2, 2, 2, 2, 0, 0};
        Put16(f, firstType);
        break;
    case DLT_LINUX_SLL2:
        Put16(f, firstType);
        f.insert(f.end(), {0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 2, 2, 2, 2, 2, 0, 0});
        break;
    case DLT_NULL: { // host order of a little-endian machine; AF_INET6 of a BSD
        const unsigned char family = spec.Kind == Payload::IPv4 ? 2 : spec.Kind == Payload::IPv6 ? 24 : 99;
        f = {family, 0, 0, 0};
        break;
    }
    case DLT_LOOP: { // network order; AF_INET6 of macOS
        const unsigned char family = spec.Kind == Payload::IPv4 ? 2 : spec.Kind == Payload::IPv6 ? 30 : 99;
        f = {0, 0, 0, family};
        break;
    }
    default: // raw IP: the version nibble says it all
        break;
    }
    f.insert(f.end(), chain.begin(), chain.end());
    return f;
}

} // namespace tarnwick::test
