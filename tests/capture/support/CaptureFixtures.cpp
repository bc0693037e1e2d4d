/*
 * Builds IPv4 frames byte by byte and hands them to the packet handler directly or stores them
 * through libpcap. Both routes take their bytes from FrameBytes and derive the captured length by
 * the same rule. The wire length travels only in the pcap header, so a frame can count as 1514
 * bytes while 64 exist. Read then gives tests a snapshot of what was counted.
 */
#include "support/CaptureFixtures.h"

#include "monitor/core/AddressSet.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <stdexcept>

namespace tarnwick::test {

std::uint32_t Ip(const char *text)
{
    const auto a = ParseCanonicalIPv4(text);
    if (!a) throw std::invalid_argument(std::string("not an address: ") + text);
    return *a;
}

namespace {
void PutAddress(unsigned char *p, std::uint32_t a)
{
    p[0] = a >> 24;
    p[1] = (a >> 16) & 0xFF;
    p[2] = (a >> 8) & 0xFF;
    p[3] = a & 0xFF;
}

std::size_t LinkHeaderLength(int linkType)
{
    const int offset = SourceAddressOffset(linkType);
    if (offset < 0) return 14; // a link type the handler ignores: any bytes will do
    // The source address sits 12 bytes into an IPv4 header, so Ethernet's offset 26 gives a
    // 14-byte link header.
    return std::size_t(offset - 12);
}
} // namespace

std::vector<unsigned char> FrameBytes(int linkType, std::uint32_t source, std::uint32_t destination, std::size_t size)
{
    const std::size_t link = LinkHeaderLength(linkType);
    // A smaller size is raised to fit the 20-byte IP header, or the address writes below would run
    // past the end.
    std::vector<unsigned char> f(std::max(size, link + 20), 0);
    if (linkType == DLT_EN10MB) {
        std::fill(f.begin(), f.begin() + 12, 0x02); // locally administered MACs
        f[12] = 0x08; // IPv4
    } else if (linkType == DLT_LINUX_SLL) {
        f[14] = 0x08;
    } else if (linkType == DLT_LINUX_SLL2) {
        f[0] = 0x08; // its protocol field comes first
    } else if (linkType == DLT_NULL) {
        f[0] = 2; // AF_INET in host order on little-endian machines
    } else if (linkType == DLT_LOOP) {
        f[3] = 2; // AF_INET in network order
    }
    unsigned char *ip = f.data() + link;
    ip[0] = 0x45;
    // The IP total length leaves out the link header: 64 bytes on Ethernet give 50.
    const std::size_t total = f.size() - link;
    ip[2] = (total >> 8) & 0xFF;
    ip[3] = total & 0xFF;
    ip[8] = 64;
    ip[9] = 17; // UDP
    PutAddress(ip + 12, source);
    PutAddress(ip + 16, destination);
    return f;
}

void Feed(MonitorState &state, const TestFrame &frame, int linkType)
{
    std::vector<unsigned char> bytes = FrameBytes(linkType, frame.Source, frame.Destination);
    pcap_pkthdr header{};
    header.len = frame.WireLength;
    // By default the smaller length wins: wire length 1514 captures 64 bytes, wire length 60
    // captures 60.
    header.caplen = frame.CapturedLength < 0 ? std::uint32_t(std::min<std::size_t>(bytes.size(), frame.WireLength))
                                             : std::uint32_t(frame.CapturedLength);
    // Exactly caplen bytes exist, so a read past them is caught by the sanitizers and valgrind.
    bytes.resize(header.caplen);
    // A new context for each call, so nothing held in it carries over to the next frame.
    CaptureContext context;
    context.State = &state;
    context.LinkType = linkType;
    PacketHandler(reinterpret_cast<unsigned char *>(&context), &header, bytes.data());
}

void WritePcap(const QString &path, const std::vector<TestFrame> &frames, int linkType)
{
    pcap_t *dead = pcap_open_dead(linkType, 65536);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const TestFrame &frame : frames) {
        const std::vector<unsigned char> bytes = FrameBytes(linkType, frame.Source, frame.Destination);
        pcap_pkthdr header{};
        header.ts.tv_sec = frame.StampMicros / 1000000;
        header.ts.tv_usec = frame.StampMicros % 1000000;
        header.len = frame.WireLength;
        header.caplen = frame.CapturedLength < 0 ? std::uint32_t(std::min<std::size_t>(bytes.size(), frame.WireLength))
                                                 : std::uint32_t(frame.CapturedLength);
        pcap_dump(reinterpret_cast<unsigned char *>(dumper), &header, bytes.data());
    }
    // Closing flushes buffered records, so the file is complete before a test replays or truncates
    // it.
    pcap_dump_close(dumper);
    pcap_close(dead);
}

Counters Read(const MonitorState &s)
{
    // One lock spans all three copies, so they belong to the same moment.
    std::lock_guard lock(s.CounterLock);
    Counters c;
    c.Totals = s.Totals;
    c.FapBytes = s.FapBytes;
    c.Frames = s.Frames;
    return c;
}

} // namespace tarnwick::test
