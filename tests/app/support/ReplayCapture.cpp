/*
 * Writes synthetic frames to a pcap file, each a bare header stamped with its own time and wire
 * length.
 */
#include "support/ReplayCapture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>

namespace test {

void WriteCapture(const QString &path, const std::vector<Frame> &frames, long t0)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t *out = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(out, nullptr);
    for (const Frame &f : frames) {
        unsigned char bytes[34] = {};
        // With the zero after it this makes EtherType 0x0800, IPv4.
        bytes[12] = 0x08;
        const unsigned char remote[4] = {203, 0, 113, 7}, local[4] = {192, 168, 0, 5};
        std::copy_n(f.download ? remote : local, 4, bytes + 26);
        std::copy_n(f.download ? local : remote, 4, bytes + 30);
        pcap_pkthdr h{};
        h.ts.tv_sec = t0 + static_cast<long>(f.at);
        // Adding 0.5 rounds to the nearest microsecond, so 45.1 gives 100000 even if its binary
        // fraction falls just short.
        h.ts.tv_usec = static_cast<long>((f.at - static_cast<long>(f.at)) * 1e6 + 0.5);
        h.caplen = sizeof bytes;
        h.len = f.len;
        pcap_dump(reinterpret_cast<u_char *>(out), &h, bytes);
    }
    // Flushes buffered records, so the file is complete on return.
    pcap_dump_close(out);
    pcap_close(dead);
}

} // namespace test
