// Fuzzes the packet handler with frames as they come off the wire, on every link type it reads.
// Input: byte 0 picks the link type, byte 1 the choices (batched, all of 192.168/16 local, IPv6
// counted, the wire length below or above the captured one), bytes 2..5 the wire length; the rest
// is the frame. The frame lies in a buffer of exactly its captured length, so the address
// sanitizer sees any read past it. Checks:
// - a frame counts at most once, by its wire length, as download or upload;
// - an IPv4 frame counts exactly as a plain reading of the link header and the two address
//   lists says (the handler's fast path and its general path must both agree with it);
// - an IPv6 frame counts only when IPv6 is counted, the whole header was captured and the
//   destination is no multicast group;
// - nothing else counts;
// - the same frame cut to the bytes a capture file's batch keeps counts the same.
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Ipv6Settings.h"

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace tarnwick;

namespace {

constexpr int kLinkTypes[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4,
                              DLT_IPV6,   DLT_NULL,      DLT_LOOP,       DLT_PPP, 105 /* 802.11: not handled */};

void Check(bool ok)
{
    if (!ok) std::abort();
}

std::uint32_t Be16(const unsigned char *p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t Be32(const unsigned char *p) { return (Be16(p) << 16) | Be16(p + 2); }
std::uint32_t Le32(const unsigned char *p) { return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24); }

enum class Kind { None, V4, V6 };
struct Where {
    Kind K = Kind::None;
    std::size_t At = 0;
};

// The network header as a plain reading of the link formats finds it, written apart from the
// handler: Ethernet types through at most two VLAN tags and a PPPoE session.
Where FromEtherType(const unsigned char *b, std::size_t n, std::uint32_t type, std::size_t at)
{
    for (int tags = 0; type == 0x8100 || type == 0x88A8; ++tags) {
        if (tags == 2 || n < at + 4) return {};
        type = Be16(b + at + 2);
        at += 4;
    }
    if (type == 0x8864) {
        if (n < at + 8 || b[at] != 0x11 || b[at + 1] != 0) return {};
        const std::uint32_t ppp = Be16(b + at + 6);
        if (ppp == 0x21) return {Kind::V4, at + 8};
        if (ppp == 0x57) return {Kind::V6, at + 8};
        return {};
    }
    if (type == 0x0800) return {Kind::V4, at};
    if (type == 0x86DD) return {Kind::V6, at};
    return {};
}

Where FromFamily(std::uint32_t family)
{
    if (family == 2) return {Kind::V4, 4};
    for (std::uint32_t v6 : {10u, 23u, 24u, 28u, 30u})
        if (family == v6) return {Kind::V6, 4};
    return {};
}

Where Locate(int link, const unsigned char *b, std::size_t n)
{
    switch (link) {
    case DLT_EN10MB: return n < 14 ? Where{} : FromEtherType(b, n, Be16(b + 12), 14);
    case DLT_LINUX_SLL: return n < 16 ? Where{} : FromEtherType(b, n, Be16(b + 14), 16);
    case DLT_LINUX_SLL2: return n < 20 ? Where{} : FromEtherType(b, n, Be16(b), 20);
    case DLT_RAW:
        if (n < 1) return {};
        if (b[0] >> 4 == 4) return {Kind::V4, 0};
        if (b[0] >> 4 == 6) return {Kind::V6, 0};
        return {};
    case DLT_IPV4: return {Kind::V4, 0};
    case DLT_IPV6: return {Kind::V6, 0};
    case DLT_NULL:
        if (n < 4) return {};
        return FromFamily(Le32(b) < 0x10000 ? Le32(b) : Be32(b));
    case DLT_LOOP: return n < 4 ? Where{} : FromFamily(Be32(b));
    default: return {};
    }
}

struct Outcome {
    std::int64_t Down = 0, Up = 0, Received = 0, Sent = 0;
    bool operator==(const Outcome &) const = default;
};

MonitorState &State()
{
    static MonitorState *state = [] {
        auto *s = new MonitorState;
        s->SetLanIps({"10.0.0.2", "172.16.5.9", "203.0.113.77"});
        s->SetIgnoredIps({"198.51.100.1", "192.168.9.9"});
        SetIpv6LocalPrefixes(*s, {"2001:db8:17:a00::/56", "2001:db8:ff::5"});
        SetIpv6IgnoredPrefixes(*s, {"2001:db8:bad::/48"});
        SetIpv6AdapterPrefixes(*s, {*ParseIpv6Prefix("2001:db8:aa::/64")});
        return s;
    }();
    return *state;
}

Outcome Run(int link, bool batched, const unsigned char *frame, std::uint32_t caplen, std::uint32_t len)
{
    MonitorState &state = State();
    state.Totals.TotalDown = state.Totals.TotalUp = state.Totals.PacketsReceived = state.Totals.PacketsSent = 0;
    state.FapBytes = 0;
    state.Frames.TickDownBytes = state.Frames.TickUpBytes = state.Frames.TickFapBytes = state.Frames.TickPackets = 0;
    CaptureContext context;
    context.State = &state;
    context.LinkType = link;
    pcap_pkthdr header{};
    header.caplen = caplen;
    header.len = len;
    if (batched) {
        FrameBatch batch;
        batch.Add(&header, frame);
        batch.Count(context);
    } else {
        PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, frame);
    }
    Check(context.Held == nullptr);
    // The lock was released: taking it again must not block.
    Check(state.CounterLock.try_lock());
    state.CounterLock.unlock();
    return {state.Totals.TotalDown, state.Totals.TotalUp, state.Totals.PacketsReceived, state.Totals.PacketsSent};
}

bool IsLocal(const MonitorState &s, std::uint32_t a) { return s.LanSet.Contains(a) || (s.UseAll192 && (a >> 16) == 0xC0A8); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 6 || size > 4096) return 0;
    const int link = kLinkTypes[data[0] % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
    const std::uint8_t choices = data[1];
    const std::uint32_t caplen = static_cast<std::uint32_t>(size - 6);
    std::uint32_t len = Be32(data + 2);
    if (!(choices & 8)) len = caplen + len % 1600; // as the wire gives them: len at least caplen
    MonitorState &state = State();
    state.UseAll192 = choices & 2;
    SetIpv6Choices(state, (choices & 4) != 0, true);

    // The frame alone in a buffer of its own size (one of 0 bytes too: the sanitizer flags any read of it).
    const std::unique_ptr<unsigned char[]> frame(new unsigned char[caplen]);
    if (caplen) std::memcpy(frame.get(), data + 6, caplen);
    const unsigned char *bytes = frame.get();

    const Outcome direct = Run(link, (choices & 1) != 0, bytes, caplen, len);
    const Outcome cut = Run(link, true, bytes, caplen, len);
    Check(direct == cut);

    const std::int64_t counted = direct.Received + direct.Sent;
    Check(counted == 0 || counted == 1);
    Check(direct.Down == (direct.Received ? std::int64_t(len) : 0));
    Check(direct.Up == (direct.Sent ? std::int64_t(len) : 0));

    const Where where = Locate(link, bytes, caplen);
    if (where.K == Kind::V4) {
        Outcome expected;
        if (caplen >= where.At + 20) {
            const std::uint32_t source = Be32(bytes + where.At + 12), destination = Be32(bytes + where.At + 16);
            const bool from = IsLocal(state, source), to = IsLocal(state, destination);
            if (!from && to && !state.IgnoredSet.Contains(source)) expected = {len, 0, 1, 0};
            if (from && !to && !state.IgnoredSet.Contains(destination)) expected = {0, len, 0, 1};
        }
        Check(direct == expected);
    } else if (where.K == Kind::V6) {
        if (counted) {
            Check(state.CountIpv6);
            Check(caplen >= where.At + 40);
            Check(bytes[where.At + 24] != 0xFF);
        }
    } else {
        Check(counted == 0);
    }
    return 0;
}
