/*
 * Builds synthetic Ethernet traffic and two alternative packet handlers to measure it with. The
 * mix generators draw pseudo-random frames as addresses plus a wire length, and the fill functions
 * turn those into header bytes, optionally with VLAN tags. The file writers pass such frames
 * through a small wrapper around libpcap, which stores 54 bytes at most of each but keeps the full
 * length. The address lists are built from the same host functions as the mixes, so one remote
 * host of each mix is on an ignore list. Both handlers classify a frame by its local and remote
 * ends and update the counters in MonitorState under its CounterLock.
 */
#include "support/BenchCapture.h"

#include "monitor/core/AddressSet.h"
#include "monitor/core/Ipv6Settings.h"

#include <pcap/pcap.h>

#include <arpa/inet.h>

#include <climits>
#include <cmath>
#include <cstring>

namespace tarnwick::bench {

namespace {
constexpr std::int64_t T0 = 1700000000; // capture start, Unix seconds

// The parse result is dereferenced unchecked, so the text must be a valid IPv4 address.
std::uint32_t Address(const char *text) { return *ParseCanonicalIPv4(text); }

std::uint32_t Remote(unsigned i)
{
    // 203.0.113.1.. and 198.51.100.1..: documentation ranges, never a real peer.
    return (i % 2 ? 0xC6336400U : 0xCB007100U) | (1 + i / 2);
}

std::uint64_t NextRandom(std::uint64_t &s)
{
    // A xorshift step: the same seed repeats the same sequence, and a state of zero would stay
    // zero, so the seed must not be zero.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Call Open, then Write for each frame, then Close. There is no destructor, so data is flushed and
// the handles are released only by Close.
struct Dumper {
    pcap_t *Dead = nullptr;
    pcap_dumper_t *Out = nullptr;
    bool Open(const std::string &path, std::string &error)
    {
        // No device is opened: the dead handle only supplies the link type and the 54-byte
        // snapshot length that go into the file's header.
        Dead = pcap_open_dead(DLT_EN10MB, 54);
        Out = Dead ? pcap_dump_open(Dead, path.c_str()) : nullptr;
        if (!Out) error = Dead ? pcap_geterr(Dead) : "pcap_open_dead failed";
        return Out != nullptr;
    }
    void Write(std::int64_t micros, std::uint32_t source, std::uint32_t destination, std::uint32_t length)
    {
        unsigned char bytes[54];
        FillFrame(bytes, source, destination, length);
        pcap_pkthdr h{};
        h.ts.tv_sec = micros / 1000000;
        h.ts.tv_usec = micros % 1000000;
        // The wire length is kept apart from the stored bytes, so a 1514-byte frame takes 54 bytes
        // in the file and still counts as 1514 for a handler that reads len.
        h.len = length;
        h.caplen = length < 54 ? length : 54;
        pcap_dump(reinterpret_cast<unsigned char *>(Out), &h, bytes);
    }
    bool Close(std::string &error)
    {
        bool ok = true;
        if (Out) {
            // pcap_dump_close returns nothing, so a failed write, such as on a full disk, can only
            // be reported from this flush.
            ok = pcap_dump_flush(Out) == 0;
            if (!ok) error = "could not write the capture file";
            pcap_dump_close(Out);
        }
        if (Dead) pcap_close(Dead);
        return ok;
    }
};
} // namespace

BenchLists MakeLists(int entries)
{
    BenchLists l;
    l.Lan << QString::fromLatin1(LanAddress);
    l.Ignored << FormatIPv4(Remote(0)) ; // the busiest remote host of the mix is ignored
    l.Ipv6Local << QStringLiteral("2001:db8:17:a00::/56");
    l.Ipv6Ignored << QStringLiteral("2001:db8:ffff::1"); // Remote6(0)
    for (int i = 1; i < entries; ++i) {
        l.Lan << QStringLiteral("10.20.%1.%2").arg(i / 250).arg(1 + i % 250);
        l.Ignored << QStringLiteral("198.18.%1.%2").arg(i / 250).arg(1 + i % 250);
        l.Ipv6Local << QStringLiteral("2001:db8:1:%1::/64").arg(i, 0, 16);
        l.Ipv6Ignored << QStringLiteral("2001:db8:%1::/48").arg(0x100 + i, 0, 16);
    }
    return l;
}

void ApplyLists(MonitorState &state, const BenchLists &lists)
{
    // With the 192.168 shortcut off, an IPv4 address is local only if the LAN list holds it, so
    // the list lookup decides.
    state.UseAll192 = false;
    state.SetLanIps(lists.Lan);
    state.SetIgnoredIps(lists.Ignored);
    SetIpv6LocalPrefixes(state, lists.Ipv6Local);
    SetIpv6IgnoredPrefixes(state, lists.Ipv6Ignored);
    SetIpv6Choices(state, true, false);
}

MixFrame FrameMix::Next()
{
    // One draw serves the whole frame; different shifts of it choose the kind, the host and the
    // length.
    const std::uint64_t r = NextRandom(state_);
    const unsigned kind = r % 100;
    const std::uint32_t remote = Remote((r >> 8) % 64);
    const std::uint32_t lan = Address(LanAddress);
    // Three in four downloads are 1514 bytes, the others 60 to 1459.
    if (kind < 45) return {remote, lan, std::uint32_t(r >> 20) % 4 ? 1514U : 60U + std::uint32_t(r >> 24) % 1400};
    if (kind < 90) return {lan, remote, std::uint32_t(r >> 20) % 4 ? 66U : 60U + std::uint32_t(r >> 24) % 600};
    // The last 10 % run from 10.0.0.x to 10.0.1.x, which MakeLists never lists as local, so
    // FixedOffsetHandler drops them uncounted.
    return {0x0A000000U | std::uint32_t(r >> 32) % 200, 0x0A000100U | std::uint32_t(r >> 40) % 200, 60U + std::uint32_t(r >> 48) % 1454};
}

// The buffer must hold 54 bytes: 14 of Ethernet, 20 of IPv4 and 20 left zero where the TCP header
// goes. The header checksum stays zero too.
void FillFrame(unsigned char *f, std::uint32_t source, std::uint32_t destination, std::uint32_t wireLength)
{
    std::memset(f, 0, 54);
    std::memset(f, 0x02, 12);
    f[12] = 0x08;
    unsigned char *ip = f + 14;
    ip[0] = 0x45;
    // The IP total length excludes the Ethernet header: 1514 gives 1500, stored as 05 DC. The test
    // keeps lengths under 14 from wrapping round.
    const std::uint32_t total = wireLength > 14 ? wireLength - 14 : 0;
    ip[2] = (total >> 8) & 0xFF;
    ip[3] = total & 0xFF;
    ip[8] = 64;
    ip[9] = 6;
    for (int i = 0; i < 4; ++i) {
        ip[12 + i] = (source >> (24 - 8 * i)) & 0xFF;
        ip[16 + i] = (destination >> (24 - 8 * i)) & 0xFF;
    }
}

namespace {
std::array<unsigned char, 16> Remote6(unsigned i)
{
    // 2001:db8:ffff::1.. and 2001:db8:fffe::1..: the documentation prefix.
    std::array<unsigned char, 16> a{};
    ::inet_pton(AF_INET6, i % 2 ? "2001:db8:fffe::" : "2001:db8:ffff::", a.data());
    a[15] = static_cast<unsigned char>(1 + i / 2);
    return a;
}

std::array<unsigned char, 16> Other6(unsigned net, std::uint64_t host)
{
    std::array<unsigned char, 16> a{};
    ::inet_pton(AF_INET6, net ? "2001:db8:bbbb::" : "2001:db8:aaaa::", a.data());
    a[14] = static_cast<unsigned char>(host >> 8);
    a[15] = static_cast<unsigned char>(host);
    return a;
}

// Returns the offset at which the IP header starts: 14 without tags, 18 with one, 22 with two. The
// real type follows the last tag, so a reader has to step over the tags to find it.
std::size_t EthernetAndTags(unsigned char *f, int tags, std::uint32_t type)
{
    std::memset(f, 0x02, 12);
    std::size_t at = 12;
    for (int i = 0; i < tags; ++i) {
        f[at] = 0x81;
        f[at + 1] = 0x00;
        f[at + 2] = 0x00;
        f[at + 3] = static_cast<unsigned char>(100 + i);
        at += 4;
    }
    f[at] = static_cast<unsigned char>(type >> 8);
    f[at + 1] = static_cast<unsigned char>(type);
    return at + 2;
}
} // namespace

MixFrame6 FrameMix6::Next()
{
    const std::uint64_t r = NextRandom(state_);
    const unsigned kind = r % 100;
    const auto remote = Remote6((r >> 8) % 64);
    std::array<unsigned char, 16> lan{};
    ::inet_pton(AF_INET6, Ipv6LanAddress, lan.data());
    if (kind < 45) return {remote, lan, std::uint32_t(r >> 20) % 4 ? 1514U : 80U + std::uint32_t(r >> 24) % 1400};
    if (kind < 90) return {lan, remote, std::uint32_t(r >> 20) % 4 ? 86U : 80U + std::uint32_t(r >> 24) % 600};
    return {Other6(0, (r >> 32) % 200), Other6(1, (r >> 40) % 200), 80U + std::uint32_t(r >> 48) % 1434};
}

// Builds the untagged frame first, then copies its 40 header bytes behind the tags. The buffer
// needs 54 + 4 * tags bytes, which is also the value returned.
std::size_t FillTaggedFrame(unsigned char *f, int tags, std::uint32_t source, std::uint32_t destination,
                            std::uint32_t wireLength)
{
    unsigned char plain[54];
    FillFrame(plain, source, destination, wireLength);
    const std::size_t at = EthernetAndTags(f, tags, 0x0800);
    std::memcpy(f + at, plain + 14, 40);
    return at + 40;
}

std::size_t FillFrame6(unsigned char *f, int tags, const MixFrame6 &frame)
{
    const std::size_t at = EthernetAndTags(f, tags, 0x86DD);
    unsigned char *ip = f + at;
    std::memset(ip, 0, 40);
    ip[0] = 0x60;
    // IPv6 counts the payload without its own 40-byte header: 1514 untagged gives 1460. Shorter
    // frames get 0 instead of an unsigned wrap.
    const std::uint32_t payload = frame.WireLength > at + 40 ? frame.WireLength - std::uint32_t(at) - 40 : 0;
    ip[4] = static_cast<unsigned char>(payload >> 8);
    ip[5] = static_cast<unsigned char>(payload);
    ip[6] = 6;
    ip[7] = 64;
    std::memcpy(ip + 8, frame.Source.data(), 16);
    std::memcpy(ip + 24, frame.Destination.data(), 16);
    return at + 40;
}

// Takes the addresses from bytes 26 to 33 without looking at the type field, so it suits only
// untagged IPv4 frames. The caplen test guarantees that those bytes were captured.
void FixedOffsetHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes)
{
    const auto *context = reinterpret_cast<const CaptureContext *>(user);
    if (header->caplen < 34) return;
    auto read = [](const unsigned char *p) {
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    const std::uint32_t source = read(bytes + 26), destination = read(bytes + 30);
    const std::int64_t length = header->len;
    MonitorState &st = *context->State;
    std::lock_guard lock(st.CounterLock);
    auto local = [&](std::uint32_t a) { return st.LanSet.Contains(a) || (st.UseAll192 && (a >> 16) == 0xC0A8U); };
    auto add = [](std::int64_t &counter, std::int64_t amount) {
        // Saturates instead of overflowing; comparing with the room left avoids computing a sum
        // that does not fit.
        counter = amount > INT64_MAX - counter ? INT64_MAX : counter + amount;
    };
    const bool sLocal = local(source), dLocal = local(destination);
    if (!sLocal && dLocal) {
        if (st.IgnoredSet.Contains(source)) return;
        st.Totals.TotalDown += length;
        // The sum is made in 64 bits and then clamped to 0..FapMax: 96888000 + 1514 with a maximum
        // of 96888422 stores 96888422. Uploads leave FapBytes alone.
        std::int64_t fap = std::int64_t(st.FapBytes) + length;
        st.FapBytes = std::int32_t(fap < 0 ? 0 : fap > st.FapMax ? st.FapMax : fap);
        add(st.Frames.TickDownBytes, length);
        st.Totals.PacketsReceived += 1;
    } else if (sLocal && !dLocal) {
        if (st.IgnoredSet.Contains(destination)) return;
        st.Totals.TotalUp += length;
        add(st.Frames.TickUpBytes, length);
        st.Totals.PacketsSent += 1;
    } else {
        return;
    }
    add(st.Frames.TickPackets, 1);
    // A moving average in which a frame weighs one thousandth: 1000 followed by a 1514-byte frame
    // becomes 1000.514.
    st.Totals.AvgPacketSize = float(0.999 * double(st.Totals.AvgPacketSize) + 0.001 * double(length));
}

bool WriteMixFile(const std::string &path, std::int64_t frames, double seconds, std::string &error)
{
    Dumper d;
    if (!d.Open(path, error)) return false;
    FrameMix mix;
    // Frames are spread evenly from T0: 3 frames over 60 s fall at 0, 20 and 40 s. A count of zero
    // or less divides by 1 and leaves a file without frames.
    const double step = seconds * 1e6 / double(frames > 0 ? frames : 1);
    for (std::int64_t i = 0; i < frames; ++i) {
        const MixFrame f = mix.Next();
        d.Write(T0 * 1000000 + std::int64_t(double(i) * step), f.Source, f.Destination, f.WireLength);
    }
    return d.Close(error);
}

bool WriteSampleFile(const std::string &path, std::string &error)
{
    Dumper d;
    if (!d.Open(path, error)) return false;
    const std::uint32_t lan = Address(LanAddress);
    const std::uint32_t gateway = Address("192.168.0.1");
    std::uint64_t rng = 0x5eed5eed12345678ULL;
    // Download rate in bytes per second for each second of the minute: browsing, then two
    // downloads, one of them a large one.
    auto rateAt = [](int s) -> double {
        if (s >= 8 && s < 20) return 160000;
        // Peaks at 420000 in second 41 and falls by 6000 per second on either side, so second 30
        // has 354000.
        if (s >= 30 && s < 52) return 420000 - 6000.0 * std::abs(s - 41);
        return 6000 + 4000 * ((s * 7) % 5);
    };
    for (int s = 0; s < 60; ++s) {
        const int downloads = int(rateAt(s) / 1514.0);
        // Starting at 1 skips Remote(0), which MakeLists ignores; the server changes every ten
        // seconds.
        const std::uint32_t server = Remote(1 + unsigned(s / 10) % 6);
        for (int i = 0; i < downloads; ++i) {
            // Dividing by downloads + 1 keeps the frames inside their second: 3 downloads fall at
            // 0, 250 and 500 ms.
            const std::int64_t at = (T0 + s) * 1000000 + std::int64_t(i) * 1000000 / (downloads + 1);
            d.Write(at, server, lan, 1514);
            if (i % 2 == 1) d.Write(at + 150, lan, server, 66); // the acknowledgement
        }
        // A name lookup now and then, and some traffic between other hosts of the network.
        const std::int64_t base = (T0 + s) * 1000000;
        if (s % 5 == 0) {
            d.Write(base + 400000, lan, gateway, 74);
            d.Write(base + 420000, gateway, lan, 90);
        }
        for (int i = 0; i < 3; ++i) {
            const std::uint64_t r = NextRandom(rng);
            d.Write(base + 100000 + 250000 * i, 0x0A000000U | (r % 50 + 2), 0x0A000000U | ((r >> 8) % 50 + 2), 60 + (r >> 16) % 1000);
        }
    }
    return d.Close(error);
}

// Here user must point to a TextContext, not the CaptureContext that FixedOffsetHandler expects.
// Both addresses are formatted as text before the lock is taken, but the list searches run while
// it is held.
void TextAndListHandler(unsigned char *user, const pcap_pkthdr *header, const unsigned char *bytes)
{
    auto *c = reinterpret_cast<TextContext *>(user);
    if (header->caplen < 34) return;
    const QString s = QString::number(bytes[26]) + QLatin1Char('.') + QString::number(bytes[27]) + QLatin1Char('.') +
                      QString::number(bytes[28]) + QLatin1Char('.') + QString::number(bytes[29]);
    const QString d = QString::number(bytes[30]) + QLatin1Char('.') + QString::number(bytes[31]) + QLatin1Char('.') +
                      QString::number(bytes[32]) + QLatin1Char('.') + QString::number(bytes[33]);
    MonitorState &st = *c->State;
    const std::int64_t length = header->len;
    std::lock_guard lock(st.CounterLock);
    auto local = [&](const QString &x, const unsigned char *p) {
        return c->Lan.contains(x, Qt::CaseInsensitive) || (c->UseAll192 && p[0] == 192 && p[1] == 168);
    };
    const bool sLocal = local(s, bytes + 26);
    const bool dLocal = local(d, bytes + 30);
    if (!sLocal && !c->Ignored.contains(s, Qt::CaseInsensitive) && dLocal) {
        st.Totals.TotalDown += length;
        std::int64_t fap = std::int64_t(st.FapBytes) + length;
        st.FapBytes = std::int32_t(fap < 0 ? 0 : fap > st.FapMax ? st.FapMax : fap);
        // The addition is widened first, so the tick counter stops at INT32_MAX: 2147483000 + 1514
        // stores 2147483647.
        st.Frames.TickDownBytes = std::int32_t(std::min<std::int64_t>(std::int64_t(st.Frames.TickDownBytes) + length, INT32_MAX));
        st.Totals.PacketsReceived += 1;
        st.Frames.TickPackets += 1;
        st.Totals.AvgPacketSize = float(0.999 * st.Totals.AvgPacketSize + 0.001 * double(length));
    } else if (!dLocal && !c->Ignored.contains(d, Qt::CaseInsensitive) && sLocal) {
        st.Totals.TotalUp += length;
        st.Frames.TickUpBytes = std::int32_t(std::min<std::int64_t>(std::int64_t(st.Frames.TickUpBytes) + length, INT32_MAX));
        st.Totals.PacketsSent += 1;
        st.Frames.TickPackets += 1;
        st.Totals.AvgPacketSize = float(0.999 * st.Totals.AvgPacketSize + 0.001 * double(length));
    }
}

} // namespace tarnwick::bench
