// Fuzzes the classic pcap stream reader with streams as a pipe hands them over. Input: byte 0
// picks how the stream is cut into reads (whole, a byte at a time, or pieces of sizes taken from
// the input); the rest is the stream. Checks, against a plain reading of the format written
// apart from the reader:
// - the header is taken exactly when it is a whole classic header of version 2.4;
// - every record comes out whole, in order, with its fields (the stamp in microseconds) and
//   exactly its bytes from the stream; none that the plain reading does not find;
// - the stream is called broken exactly when a record is cut off or captures more than the snap
//   length (or 256 KiB), and then with a reason;
// - no byte outside the reader's block is touched (the address sanitizer sees the block's ends).
#include "monitor/capture/PcapStream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tarnwick;

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

struct Plain {
    std::uint32_t Sec, Usec, CapLen, Len;
    std::size_t At; // where its bytes start in the stream
};

std::uint32_t Field(const std::uint8_t *p, bool big)
{
    return big ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3])
               : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > (1 << 20)) return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t *stream = data + 1;
    const std::size_t length = size - 1;

    // The plain reading.
    bool headerOk = false, big = false, nanos = false, brokenExpected = false;
    std::uint32_t snap = 0;
    std::vector<Plain> records;
    if (length >= 24) {
        const std::uint32_t le = Field(stream, false);
        for (std::uint32_t magic : {0xA1B2C3D4u, 0xA1B23C4Du}) {
            if (le == magic) headerOk = true, nanos = magic == 0xA1B23C4Du;
            if (Field(stream, true) == magic) headerOk = big = true, nanos = magic == 0xA1B23C4Du;
        }
        const unsigned major = big ? (stream[4] << 8 | stream[5]) : (stream[5] << 8 | stream[4]);
        const unsigned minor = big ? (stream[6] << 8 | stream[7]) : (stream[7] << 8 | stream[6]);
        headerOk = headerOk && major == 2 && minor == 4;
        snap = Field(stream + 16, big);
        if (snap == 0 || snap > kMaxRecordCapture) snap = kMaxRecordCapture;
    }
    if (headerOk) {
        std::size_t at = 24;
        while (at < length) {
            if (length - at < 16) {
                brokenExpected = true;
                break;
            }
            Plain r{Field(stream + at, big), Field(stream + at + 4, big), Field(stream + at + 8, big), Field(stream + at + 12, big), at + 16};
            if (r.CapLen > snap || length - at - 16 < r.CapLen) {
                brokenExpected = true;
                break;
            }
            if (nanos) r.Usec /= 1000;
            records.push_back(r);
            at += 16 + r.CapLen;
        }
    }

    // The reads a pipe might give.
    std::vector<std::size_t> pieces;
    if (mode % 3 == 0) pieces = {std::size_t(1) << 30};
    else if (mode % 3 == 1) pieces = {1};
    else for (int i = 1; i < 8; ++i) pieces.push_back(std::size_t(1) + (mode >> 2) * i % 97);
    std::size_t given = 0, turn = 0;
    PcapStreamReader reader([&](char *buffer, std::size_t room) -> long {
        const std::size_t n = std::min({room, length - given, pieces[turn++ % pieces.size()]});
        std::memcpy(buffer, stream + given, n);
        given += n;
        return long(n);
    }, 0);

    const bool header = reader.ReadHeader();
    Check(header == headerOk);
    if (!header) {
        Check(!reader.Error().empty());
        return 0;
    }
    std::size_t seen = 0;
    pcap_pkthdr h;
    const unsigned char *bytes = nullptr;
    for (;;) {
        while (reader.Take(h, bytes)) {
            Check(seen < records.size());
            const Plain &r = records[seen++];
            Check(std::uint32_t(h.ts.tv_sec) == r.Sec && std::uint32_t(h.ts.tv_usec) == r.Usec);
            Check(h.caplen == r.CapLen && h.len == r.Len);
            Check(h.caplen == 0 || std::memcmp(bytes, stream + r.At, h.caplen) == 0);
        }
        if (reader.Broken() || reader.Fill() != PcapStreamReader::FillResult::More) break;
    }
    Check(seen == records.size());
    Check(reader.Broken() == brokenExpected);
    Check(reader.Broken() == !reader.Error().empty());
    return 0;
}
