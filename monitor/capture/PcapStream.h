// The classic pcap stream read by the programs themselves: the capture helper's pipe and capture
// files in that format. Records are read in large blocks with read(2) and handed out where they
// lie in the block, so a frame is never copied between the kernel's copy into the block and the
// packet handler. Any other format (pcapng, a text file) is left to the capture library.
#pragma once

#include <QString>

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace tarnwick {

// No record captures more than this; a longer one is a broken stream, whatever its header says.
inline constexpr std::uint32_t kMaxRecordCapture = 256 * 1024;

// What the 24-byte file header says.
struct PcapStreamHeader {
    int LinkType = 0;             // DLT_*, as pcap_datalink gives it
    std::uint32_t SnapLength = 0; // 1..kMaxRecordCapture: the longest record accepted
    bool Swapped = false;         // written on a machine of the other byte order
    bool Nanoseconds = false;     // the records' second fractions are nanoseconds
};

// Whether the first four bytes are one of the classic magics (either byte order, micro- or
// nanoseconds): the only streams PcapStreamReader reads.
bool IsClassicPcapMagic(const unsigned char *bytes, std::size_t size) noexcept;

// Parses a whole file header; false with `error` when it is not one this reader takes.
bool ParsePcapStreamHeader(const unsigned char *bytes, std::size_t size, PcapStreamHeader &header, std::string &error);

class PcapStreamReader {
public:
    // Reads up to `size` bytes into `buffer`: how many (0 at the end of the stream), or -1 with
    // errno set. It may block; it is called only from Fill().
    using Source = std::function<long(char *buffer, std::size_t size)>;

    explicit PcapStreamReader(Source source, std::size_t blockSize = std::size_t(1) << 20);
    ~PcapStreamReader();
    PcapStreamReader(const PcapStreamReader &) = delete;
    PcapStreamReader &operator=(const PcapStreamReader &) = delete;

    // Bytes already read from the source (the magic looked at before choosing this reader); they
    // come before anything the source gives. At most 24, before ReadHeader.
    void Prefill(const unsigned char *bytes, std::size_t size);
    // Reads and parses the file header; false with Error() when the stream ends before it, or
    // it is not a classic pcap stream.
    bool ReadHeader();
    const PcapStreamHeader &Header() const noexcept { return header_; }

    // The next whole record already in the block, without reading: the header in the library's
    // form (micro-second stamp) and the captured bytes, which stay where they are until the next
    // Fill(). False when no whole record is buffered, and when the stream is broken (Broken()).
    bool Take(pcap_pkthdr &header, const unsigned char *&bytes) noexcept
    {
        if (end_ - at_ < kRecordHeader || broken_) return false;
        std::uint32_t f[4];
        std::memcpy(f, block_.get() + at_, sizeof f);
        if (header_.Swapped)
            for (std::uint32_t &v : f) v = __builtin_bswap32(v);
        if (f[2] > header_.SnapLength) return MarkOversized(f[2]);
        if (end_ - at_ < kRecordHeader + long(f[2])) return false;
        header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(f[0]);
        header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(header_.Nanoseconds ? f[1] / 1000 : f[1]);
        header.caplen = f[2];
        header.len = f[3];
        bytes = reinterpret_cast<const unsigned char *>(block_.get() + at_ + kRecordHeader);
        at_ += kRecordHeader + f[2];
        return true;
    }

    enum class FillResult { More, End, Failed };
    // Moves the part of a record left at the block's end to its start and reads what the source
    // has (once; it may block). End: the source ended (a part of a record left over makes the
    // stream broken: Broken()). Failed: the source failed, or the stream is already broken.
    // Every record taken before is overwritten.
    FillResult Fill();

    // Whether the stream broke off or holds an impossible record; Error() says which.
    bool Broken() const noexcept { return broken_; }
    // The reason, in the capture library's words where it has them; empty while all is well.
    const std::string &Error() const noexcept { return error_; }

private:
    static constexpr long kRecordHeader = 16;
    bool MarkOversized(std::uint32_t caplen) noexcept;

    Source source_;
    std::size_t size_;
    std::unique_ptr<char[]> block_;
    long at_ = 0, end_ = 0;
    PcapStreamHeader header_;
    bool broken_ = false;
    std::string error_;
};

// A capture file for a replay: a classic pcap file read by PcapStreamReader, anything else by the
// capture library (which says what is wrong with a file it cannot read). "-" is the standard
// input.
class CaptureFileReader {
public:
    CaptureFileReader();
    ~CaptureFileReader();
    CaptureFileReader(const CaptureFileReader &) = delete;
    CaptureFileReader &operator=(const CaptureFileReader &) = delete;

    // False with Error() (the library's form: "PATH: reason", or its own words).
    bool Open(const QString &path);
    int LinkType() const noexcept;

    enum class Next { Frame, End, Broken };
    // The next frame. Its bytes stay valid until the next call; when InPlace(), they stay valid
    // even longer: until BeforeRead has run.
    Next Read(pcap_pkthdr &header, const unsigned char *&bytes);
    // Whether frames are handed out where they lie in the reader's block (so that a batch may
    // keep pointers to them until BeforeRead).
    bool InPlace() const noexcept { return stream_ != nullptr; }
    // Runs before every read of the file that overwrites frames handed out (InPlace only).
    std::function<void()> BeforeRead;
    // Why Open or Read failed.
    const std::string &Error() const noexcept { return error_; }

private:
    std::unique_ptr<PcapStreamReader> stream_;
    pcap_t *library_ = nullptr;
    std::unique_ptr<char[]> fileBuffer_; // the library's read buffer, kept until the handle closes
    int fd_ = -1;
    bool ownFd_ = false;
    std::string error_;
};

} // namespace tarnwick
