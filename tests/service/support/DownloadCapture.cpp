/*
 * Builds a synthetic capture through libpcap with no network device, storing just 34 header bytes
 * per frame.
 */
#include "support/DownloadCapture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>

namespace tarnwick::test {

void WriteDownloadCapture(const QString &path, int seconds, int perSecond, unsigned length, unsigned step)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t *out = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < seconds * perSecond; ++i) {
        unsigned char bytes[34] = {};
        bytes[12] = 0x08;
        const unsigned char remote[4] = {203, 0, 113, 7}, local[4] = {192, 168, 0, 5};
        // The IPv4 header follows 14 Ethernet bytes, so its source address sits at 14 + 12 = 26.
        std::copy_n(remote, 4, bytes + 26);
        std::copy_n(local, 4, bytes + 30);
        pcap_pkthdr h{};
        h.ts.tv_sec = 1765800000 + i / perSecond;
        // With perSecond 4, frame 5 is stamped 1 s and 250000 us after the first.
        h.ts.tv_usec = (i % perSecond) * (1000000 / perSecond);
        h.caplen = sizeof bytes;
        h.len = length + step * static_cast<unsigned>(i);
        pcap_dump(reinterpret_cast<u_char *>(out), &h, bytes);
    }
    // Buffered records are flushed here, so the file is complete only afterwards.
    pcap_dump_close(out);
    pcap_close(dead);
}

} // namespace tarnwick::test
