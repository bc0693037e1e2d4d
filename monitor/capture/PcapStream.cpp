#include "monitor/capture/PcapStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnwick {

namespace {

constexpr std::uint32_t kMagicMicros = 0xA1B2C3D4;
constexpr std::uint32_t kMagicNanos = 0xA1B23C4D;
constexpr std::size_t kFileHeader = 24;

std::uint32_t Load32(const unsigned char *p) noexcept
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint16_t Load16(const unsigned char *p) noexcept
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The file's link type (LINKTYPE_*) as the library's pcap_datalink gives it (DLT_*): the two
// differ for a few old types whose DLT number was never the same on every system.
int LinkTypeToDlt(std::uint32_t linkType) noexcept
{
    switch (linkType) {
    case 100: return DLT_ATM_RFC1483;
    case 101: return DLT_RAW;
    case 102: return DLT_SLIP_BSDOS;
    case 103: return DLT_PPP_BSDOS;
    default: return int(linkType);
    }
}

std::string Format(const char *format, unsigned long long a, unsigned long long b)
{
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

} // namespace

bool IsClassicPcapMagic(const unsigned char *bytes, std::size_t size) noexcept
{
    if (size < 4) return false;
    const std::uint32_t magic = Load32(bytes);
    for (std::uint32_t m : {kMagicMicros, kMagicNanos})
        if (magic == m || magic == __builtin_bswap32(m)) return true;
    return false;
}

bool ParsePcapStreamHeader(const unsigned char *bytes, std::size_t size, PcapStreamHeader &header, std::string &error)
{
    if (!IsClassicPcapMagic(bytes, size)) {
        error = "unknown file format";
        return false;
    }
    if (size < kFileHeader) {
        error = Format("truncated dump file; tried to read %llu file header bytes, only got %llu", kFileHeader, size);
        return false;
    }
    PcapStreamHeader h;
    const std::uint32_t magic = Load32(bytes);
    h.Swapped = magic == __builtin_bswap32(kMagicMicros) || magic == __builtin_bswap32(kMagicNanos);
    h.Nanoseconds = magic == kMagicNanos || magic == __builtin_bswap32(kMagicNanos);
    auto u16 = [&](std::size_t at) { return h.Swapped ? __builtin_bswap16(Load16(bytes + at)) : Load16(bytes + at); };
    auto u32 = [&](std::size_t at) { return h.Swapped ? __builtin_bswap32(Load32(bytes + at)) : Load32(bytes + at); };
    const unsigned major = u16(4), minor = u16(6);
    if (major != 2 || minor != 4) {
        error = Format("unsupported pcap version %llu.%llu", major, minor);
        return false;
    }
    // A writer that left the snap length out (0), or gave one past any real frame, is held to
    // the largest record there is.
    const std::uint32_t snap = u32(16);
    h.SnapLength = snap == 0 || snap > kMaxRecordCapture ? kMaxRecordCapture : snap;
    // The upper bits may carry the frame check sequence's length; the type is in the lower 16.
    h.LinkType = LinkTypeToDlt(u32(20) & 0xFFFF);
    header = h;
    return true;
}

PcapStreamReader::PcapStreamReader(Source source, std::size_t blockSize)
    : source_(std::move(source)), size_(std::max<std::size_t>(blockSize, kRecordHeader + kMaxRecordCapture)),
      // Left uninitialised: the pages are touched only as the stream fills them.
      block_(new char[size_])
{
}

PcapStreamReader::~PcapStreamReader() = default;

void PcapStreamReader::Prefill(const unsigned char *bytes, std::size_t size)
{
    size = std::min(size, size_ - std::size_t(end_));
    std::memcpy(block_.get() + end_, bytes, size);
    end_ += long(size);
}

bool PcapStreamReader::ReadHeader()
{
    while (std::size_t(end_ - at_) < kFileHeader) {
        const long n = source_(block_.get() + end_, kFileHeader - std::size_t(end_ - at_));
        if (n < 0) {
            error_ = std::strerror(errno);
            broken_ = true;
            return false;
        }
        if (n == 0) break;
        end_ += n;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(block_.get() + at_);
    const std::size_t got = std::size_t(end_ - at_);
    if (got < 4) {
        error_ = Format("truncated dump file; tried to read %llu file header bytes, only got %llu", 4, got);
        broken_ = true;
        return false;
    }
    if (!ParsePcapStreamHeader(bytes, got, header_, error_)) {
        broken_ = true;
        return false;
    }
    at_ += long(kFileHeader);
    return true;
}

bool PcapStreamReader::MarkOversized(std::uint32_t caplen) noexcept
{
    broken_ = true;
    if (header_.SnapLength < kMaxRecordCapture)
        error_ = Format("invalid packet capture length %llu, bigger than snaplen of %llu", caplen, header_.SnapLength);
    else
        error_ = Format("invalid packet capture length %llu, bigger than maximum of %llu", caplen, kMaxRecordCapture);
    return false;
}

PcapStreamReader::FillResult PcapStreamReader::Fill()
{
    if (broken_) return FillResult::Failed;
    // The part of a record left over goes to the front: the block then has room for the
    // longest record there is after it.
    const long left = end_ - at_;
    if (left > 0 && at_ > 0) std::memmove(block_.get(), block_.get() + at_, std::size_t(left));
    at_ = 0;
    end_ = left;
    const long n = source_(block_.get() + end_, size_ - std::size_t(end_));
    if (n < 0) {
        error_ = std::strerror(errno);
        broken_ = true;
        return FillResult::Failed;
    }
    if (n > 0) {
        end_ += n;
        return FillResult::More;
    }
    if (left > 0) {
        broken_ = true;
        if (left < kRecordHeader) {
            error_ = Format("truncated dump file; tried to read %llu header bytes, only got %llu", kRecordHeader, left);
        } else {
            std::uint32_t caplen;
            std::memcpy(&caplen, block_.get() + 8, sizeof caplen);
            if (header_.Swapped) caplen = __builtin_bswap32(caplen);
            error_ = Format("truncated dump file; tried to read %llu captured bytes, only got %llu", caplen,
                            left - kRecordHeader);
        }
    }
    return FillResult::End;
}

// ---- CaptureFileReader ----------------------------------------------------------------------

namespace {

// The bytes read to tell the format, given back to the capture library before the rest of the
// file: it reads from the start, and the standard input cannot be wound back.
struct PrefixedFile {
    int Fd = -1;
    bool Own = false;
    unsigned char Prefix[kFileHeader];
    std::size_t PrefixSize = 0, PrefixAt = 0;

    static ssize_t Read(void *cookie, char *buffer, std::size_t size)
    {
        auto *self = static_cast<PrefixedFile *>(cookie);
        if (self->PrefixAt < self->PrefixSize) {
            const std::size_t n = std::min(size, self->PrefixSize - self->PrefixAt);
            std::memcpy(buffer, self->Prefix + self->PrefixAt, n);
            self->PrefixAt += n;
            return ssize_t(n);
        }
        for (;;) {
            const ssize_t n = ::read(self->Fd, buffer, size);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    static int Close(void *cookie)
    {
        auto *self = static_cast<PrefixedFile *>(cookie);
        if (self->Own) ::close(self->Fd);
        delete self;
        return 0;
    }
};

long ReadFd(int fd, char *buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return long(n);
    }
}

} // namespace

CaptureFileReader::CaptureFileReader() = default;

CaptureFileReader::~CaptureFileReader()
{
    if (library_) pcap_close(library_); // closes the file, and its descriptor with it
    else if (ownFd_ && fd_ >= 0) ::close(fd_);
}

bool CaptureFileReader::Open(const QString &path)
{
    const QByteArray native = path.toLocal8Bit();
    if (native == "-") {
        fd_ = 0;
    } else {
        fd_ = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            // The library's own form of this message.
            error_ = std::string(native.constData()) + ": " + std::strerror(errno);
            return false;
        }
        ownFd_ = true;
    }
    // Enough of the start to tell the format: a classic header is read here, the rest by the
    // library.
    unsigned char start[kFileHeader];
    std::size_t got = 0;
    while (got < sizeof start) {
        const long n = ReadFd(fd_, reinterpret_cast<char *>(start + got), sizeof start - got);
        if (n < 0) {
            error_ = std::string(native.constData()) + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += std::size_t(n);
        // Four bytes tell a classic file; anything else goes to the library as it is.
        if (got >= 4 && !IsClassicPcapMagic(start, got)) break;
    }
    PcapStreamHeader header;
    std::string why;
    if (IsClassicPcapMagic(start, got) && (got < kFileHeader || ParsePcapStreamHeader(start, got, header, why))) {
        const int fd = fd_;
        stream_ = std::make_unique<PcapStreamReader>([fd](char *buffer, std::size_t size) { return ReadFd(fd, buffer, size); });
        stream_->Prefill(start, got);
        if (!stream_->ReadHeader()) {
            error_ = stream_->Error();
            stream_.reset();
            return false;
        }
        return true;
    }

    // pcapng, an older version, or no capture file: the library reads it, or says what it is not.
    auto *prefixed = new PrefixedFile;
    prefixed->Fd = fd_;
    prefixed->Own = ownFd_;
    std::memcpy(prefixed->Prefix, start, got);
    prefixed->PrefixSize = got;
    cookie_io_functions_t io{};
    io.read = &PrefixedFile::Read;
    io.close = &PrefixedFile::Close;
    std::FILE *file = ::fopencookie(prefixed, "r", io);
    if (!file) {
        delete prefixed;
        error_ = std::string(native.constData()) + ": " + std::strerror(errno);
        return false;
    }
    ownFd_ = false; // the file has it now
    // Reads of a megabyte: with the C library's default of one page per read, a replay of a big
    // file spends much of its time in system calls.
    constexpr std::size_t kBlock = std::size_t(1) << 20;
    fileBuffer_.reset(new char[kBlock]);
    std::setvbuf(file, fileBuffer_.get(), _IOFBF, kBlock);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    library_ = pcap_fopen_offline(file, errbuf);
    if (!library_) {
        std::fclose(file);
        fd_ = -1;
        error_ = errbuf;
        return false;
    }
    return true;
}

int CaptureFileReader::LinkType() const noexcept
{
    if (stream_) return stream_->Header().LinkType;
    return library_ ? pcap_datalink(library_) : 0;
}

CaptureFileReader::Next CaptureFileReader::Read(pcap_pkthdr &header, const unsigned char *&bytes)
{
    if (stream_) {
        for (;;) {
            if (stream_->Take(header, bytes)) return Next::Frame;
            if (stream_->Broken()) break;
            if (BeforeRead) BeforeRead();
            const PcapStreamReader::FillResult filled = stream_->Fill();
            if (filled == PcapStreamReader::FillResult::More) continue;
            if (stream_->Broken()) break;
            return Next::End;
        }
        error_ = stream_->Error();
        return Next::Broken;
    }
    if (!library_) return Next::End;
    pcap_pkthdr *h = nullptr;
    const int rc = pcap_next_ex(library_, &h, &bytes);
    if (rc == 1) {
        header = *h;
        return Next::Frame;
    }
    if (rc == PCAP_ERROR) {
        error_ = pcap_geterr(library_);
        return Next::Broken;
    }
    return Next::End;
}

} // namespace tarnwick
