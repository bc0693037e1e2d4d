// The classic pcap stream reader: both byte orders, nanosecond stamps, broken streams of every
// kind reported and never over-read, records across the reads of a pipe; capture files in other
// formats left to the library; and a broken stream from the helper reported as such.
#include "monitor/capture/PcapStream.h"
#include "monitor/capture/CaptureHelper.h"
#include "monitor/capture/SniffThread.h"
#include "support/CaptureFixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

// The four fields stand in the order of a pcap record header. Fraction is in microseconds or
// nanoseconds depending on the file header, CapLen is how many bytes follow in the stream, and Len
// is the length on the wire, which may be larger.
struct Record {
    std::uint32_t Seconds = 0, Fraction = 0, CapLen = 0, Len = 0;
};

// Appends the bytes in the chosen order whatever the host's own is. 0xA1B2C3D4 goes out as A1 B2
// C3 D4 when big, and as D4 C3 B2 A1 otherwise; the cast to char keeps the low byte of each shift.
void Put32(std::string &out, std::uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i) out += char(big ? v >> (24 - 8 * i) : v >> (8 * i));
}

void Put16(std::string &out, std::uint16_t v, bool big)
{
    out += char(big ? v >> 8 : v);
    out += char(big ? v : v >> 8);
}

// Builds the 24 bytes that open a classic stream: magic, version 2.4, two unused zero words, snap
// length and link type. The magic alone tells a reader both the byte order and the unit of the
// fractions, so it has to be written in the same order as everything after it.
std::string FileHeader(bool big, bool nanos, std::uint32_t snap = 128, std::uint32_t linkType = 1)
{
    std::string out;
    Put32(out, nanos ? 0xA1B23C4D : 0xA1B2C3D4, big);
    Put16(out, 2, big);
    Put16(out, 4, big);
    Put32(out, 0, big);
    Put32(out, 0, big);
    Put32(out, snap, big);
    Put32(out, linkType, big);
    return out;
}

// A record whose bytes count up from its index, so that a frame handed out from the wrong place shows.
std::string RecordBytes(const Record &r, bool big, std::uint32_t index)
{
    std::string out;
    Put32(out, r.Seconds, big);
    Put32(out, r.Fraction, big);
    Put32(out, r.CapLen, big);
    Put32(out, r.Len, big);
    // The captured length is not held to any snap length here, so a test can build a record that
    // the reader has to refuse.
    for (std::uint32_t i = 0; i < r.CapLen; ++i) out += char((index + i) & 0xFF);
    return out;
}

// A source giving the stream in pieces of the given sizes in turn (as a pipe gives what was written).
PcapStreamReader::Source Pieces(const std::string &stream, std::vector<std::size_t> sizes)
{
    // The lambda holds its captures as constants and may be copied along with the Source. Keeping
    // the position behind shared pointers lets it advance, and lets all copies go on from the same
    // place.
    auto at = std::make_shared<std::size_t>(0);
    auto turn = std::make_shared<std::size_t>(0);
    return [stream, sizes, at, turn](char *buffer, std::size_t size) -> long {
        // The piece is cut to the room in the buffer and to what remains, so at the end of the
        // stream the source returns 0. The sizes list must be non-empty and hold no zero, as a
        // zero piece would look like the end.
        std::size_t n = std::min({size, stream.size() - *at, sizes[(*turn)++ % sizes.size()]});
        std::memcpy(buffer, stream.data() + *at, n);
        *at += n;
        return long(n);
    };
}

// What one pass over a stream gave. BytesRight starts true and turns false on the first wrong
// byte, so it also holds for a stream without frames; the frame count has to be checked next to
// it.
struct Outcome {
    bool HeaderRead = false;
    std::vector<pcap_pkthdr> Frames;
    bool BytesRight = true;
    bool Broken = false;
    std::string Error;
};

// Drives the reader the way a caller should: header first, then Take until no whole record is left
// in the buffer, then Fill for more. It stops once the stream is broken or Fill returns anything
// but More, so frames ahead of a fault are still collected.
Outcome ReadAll(const std::string &stream, std::vector<std::size_t> pieces = {1 << 20})
{
    Outcome out;
    PcapStreamReader reader(Pieces(stream, std::move(pieces)));
    out.HeaderRead = reader.ReadHeader();
    if (out.HeaderRead) {
        pcap_pkthdr h;
        const unsigned char *bytes = nullptr;
        for (;;) {
            while (reader.Take(h, bytes)) {
                // The number of frames so far equals the index that Stream gave this record, so a
                // skipped or repeated record shows as wrong bytes. The bytes are compared before
                // the next Take or Fill, without assuming that they stay valid beyond it.
                const auto index = std::uint32_t(out.Frames.size());
                for (std::uint32_t i = 0; i < h.caplen; ++i) out.BytesRight = out.BytesRight && bytes[i] == ((index + i) & 0xFF);
                out.Frames.push_back(h);
            }
            if (reader.Broken() || reader.Fill() != PcapStreamReader::FillResult::More) break;
        }
    }
    out.Broken = reader.Broken();
    out.Error = reader.Error();
    return out;
}

std::string Stream(bool big, bool nanos, const std::vector<Record> &records, std::uint32_t snap = 128)
{
    std::string s = FileHeader(big, nanos, snap);
    for (std::size_t i = 0; i < records.size(); ++i) s += RecordBytes(records[i], big, std::uint32_t(i));
    return s;
}

TEST(PcapStreamReader, ReadsEveryWellFormedStreamAndReportsEveryBrokenOne)
{
    // The three records cover a frame captured whole, one cut to the snap length of 128, and one
    // with no captured bytes at all, which must still come out as a frame.
    const std::vector<Record> three = {{100, 250000, 60, 60}, {101, 999999, 128, 1514}, {102, 0, 0, 42}};
    const std::string whole = Stream(false, false, three);
    struct Case {
        const char *Name;
        std::string Bytes;
        bool HeaderRead;
        std::size_t Frames;
        bool Broken;
        const char *ErrorHas;
    };
    // The cuts are counted from the layout: 24 bytes of file header and 16 + 60 = 76 for the first
    // record. Adding 9 ends inside the second record's header, and adding 16 + 100 ends inside its
    // 128 bytes. The first frame must come out in both cases. Where a length passes the snap
    // length, the good record behind it must not be read, since its start can no longer be known.
    const Case cases[] = {
        {"little-endian, microseconds", whole, true, 3, false, ""},
        {"big-endian, microseconds", Stream(true, false, three), true, 3, false, ""},
        {"little-endian, nanoseconds", Stream(false, true, {{100, 250000999, 60, 60}, {101, 999999999, 128, 1514}, {102, 0, 0, 42}}), true, 3, false, ""},
        {"big-endian, nanoseconds", Stream(true, true, {{100, 250000999, 60, 60}, {101, 999999999, 128, 1514}, {102, 0, 0, 42}}), true, 3, false, ""},
        {"empty stream", "", false, 0, true, "truncated"},
        {"truncated file header", whole.substr(0, 10), false, 0, true, "24 file header bytes, only got 10"},
        {"not a pcap stream", "hello, this is a text and no capture at all", false, 0, true, "unknown file format"},
        {"truncated record header", whole.substr(0, 24 + 76 + 9), true, 1, true, "16 header bytes, only got 9"},
        {"truncated record", whole.substr(0, 24 + 76 + 16 + 100), true, 1, true, "128 captured bytes, only got 100"},
        {"captured length past the snap length", Stream(false, false, {{1, 0, 60, 60}, {1, 1, 129, 129}, {1, 2, 60, 60}}), true, 1, true,
         "129, bigger than snaplen of 128"},
        // A header without a snap length is held to the largest record there is.
        {"captured length past 256 KiB", Stream(false, false, {{1, 0, 300000, 300000}}, 0), true, 0, true,
         "300000, bigger than maximum of 262144"},
        {"only zero-length records", Stream(false, false, {{1, 0, 0, 0}, {2, 0, 0, 1500}, {3, 0, 0, 60}}), true, 3, false, ""},
    };
    for (const Case &c : cases) {
        // Whole, and a byte at a time: the same frames and the same verdict.
        for (const std::vector<std::size_t> &pieces : {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{1}}) {
            SCOPED_TRACE(std::string(c.Name) + (pieces[0] == 1 ? ", a byte at a time" : ", at once"));
            const Outcome out = ReadAll(c.Bytes, pieces);
            EXPECT_EQ(out.HeaderRead, c.HeaderRead);
            EXPECT_EQ(out.Frames.size(), c.Frames);
            EXPECT_TRUE(out.BytesRight);
            EXPECT_EQ(out.Broken, c.Broken);
            EXPECT_NE(out.Error.find(c.ErrorHas), std::string::npos) << out.Error;
            if (!c.Broken) {
                EXPECT_TRUE(out.Error.empty()) << out.Error;
            }
        }
    }
    // The fields as the library gives them, the nanoseconds cut to microseconds.
    for (bool big : {false, true}) {
        for (bool nanos : {false, true}) {
            // Both fractions must read as 123456 microseconds: 123456789 nanoseconds is cut, not
            // rounded, which would have given 123457.
            const Outcome out = ReadAll(Stream(big, nanos, {{1700000000, nanos ? 123456789u : 123456u, 100, 1500}}));
            ASSERT_EQ(out.Frames.size(), 1u);
            EXPECT_EQ(out.Frames[0].ts.tv_sec, 1700000000);
            EXPECT_EQ(out.Frames[0].ts.tv_usec, 123456);
            EXPECT_EQ(out.Frames[0].caplen, 100u);
            EXPECT_EQ(out.Frames[0].len, 1500u);
        }
    }
}

TEST(PcapStreamReader, HeaderGivesTheLinkTypeAsTheLibraryNamesIt)
{
    struct Case {
        std::uint32_t FileType;
        int Dlt;
    } cases[] = {{1, DLT_EN10MB}, {101, DLT_RAW}, {113, DLT_LINUX_SLL}, {276, DLT_LINUX_SLL2}, {0, DLT_NULL}};
    // The number in the file is not always the library's constant: raw IP is 101 in a file, while
    // DLT_RAW has another value on Linux. The reader has to translate the type, not pass it on.
    for (const Case &c : cases) {
        for (bool big : {false, true}) {
            PcapStreamReader reader(Pieces(FileHeader(big, false, 65535, c.FileType), {1 << 20}));
            ASSERT_TRUE(reader.ReadHeader()) << reader.Error();
            EXPECT_EQ(reader.Header().LinkType, c.Dlt) << c.FileType;
            EXPECT_EQ(reader.Header().SnapLength, 65535u);
            // Swapped is relative to the machine running the test, so equating it with big
            // presumes a little-endian host.
            EXPECT_EQ(reader.Header().Swapped, big);
        }
    }
}

// Records of every length up to the largest there is, read in pieces that never line up with
// them: each comes out whole, in its order, where its bytes are.
TEST(PcapStreamReader, RecordsAcrossManyReadsComeOutWholeAndInOrder)
{
    std::vector<Record> records;
    std::uint32_t lengths[] = {0, 1, 15, 16, 17, 127, 128, 1514, 65535, 262144};
    for (std::uint32_t i = 0; i < 5000; ++i) {
        // Every fiftieth record takes the next length from the table, so each of the ten comes up
        // ten times, the largest first at i = 450. The others run through 0 to 128: i = 1 gives
        // 37, and i = 4 gives 148 % 129 = 19.
        const std::uint32_t cap = i % 50 == 0 ? lengths[(i / 50) % 10] : (i * 37) % 129;
        records.push_back({i, i, cap, cap + 10});
    }
    // The snap length of 0 lets records grow up to the overall limit of 262144. With the default
    // of 128 the stream would count as broken at the first 1514-byte record.
    const std::string stream = Stream(false, false, records, 0);
    // In the first set, pieces of 7 and 3 bytes are shorter than a 16-byte record header, so
    // headers get split as well as bodies. The second set brings many records in one piece.
    for (const std::vector<std::size_t> &pieces : {std::vector<std::size_t>{7, 4093, 65536, 3}, std::vector<std::size_t>{1 << 20, 999983}}) {
        const Outcome out = ReadAll(stream, pieces);
        ASSERT_EQ(out.Frames.size(), records.size());
        EXPECT_FALSE(out.Broken) << out.Error;
        EXPECT_TRUE(out.BytesRight);
        // The comparisons are gathered into one flag, so a fault that shifts everything gives one
        // failure and not thousands.
        bool same = true;
        for (std::size_t i = 0; i < records.size(); ++i)
            same = same && out.Frames[i].caplen == records[i].CapLen && out.Frames[i].len == records[i].Len &&
                   out.Frames[i].ts.tv_sec == records[i].Seconds;
        EXPECT_TRUE(same);
    }
}

class CaptureFiles : public ::testing::Test {
protected:
    // The file is closed when f goes out of scope, so its content is complete before a test opens
    // the returned path. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    QString Write(const char *name, const std::string &bytes)
    {
        const QString path = dir_.filePath(QLatin1String(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), qint64(bytes.size()));
        return path;
    }
    QTemporaryDir dir_;
};

// A pcapng file (which this reader does not read) still replays through the library, from the
// first byte although its start was read to tell the format; a classic file is read in place.
TEST_F(CaptureFiles, AClassicFileIsReadInPlaceAndAPcapngFileByTheLibrary)
{
    const std::vector<unsigned char> frame = FrameBytes(1, Ip("8.8.8.8"), Ip("192.168.0.5"), 60);
    auto le32 = [](std::string &s, std::uint32_t v) { Put32(s, v, false); };
    std::string ng;
    // Section header, interface description (Ethernet), one enhanced packet.
    le32(ng, 0x0A0D0D0A), le32(ng, 28), le32(ng, 0x1A2B3C4D), Put16(ng, 1, false), Put16(ng, 0, false);
    // A pcapng block states its total length at both ends, so the numbers here must match the
    // bytes written: 28 for the section header, 20 for the interface, and 32 + 60 = 92 for the
    // packet. The frame's 60 bytes are a multiple of four and need no padding.
    le32(ng, 0xFFFFFFFF), le32(ng, 0xFFFFFFFF), le32(ng, 28);
    le32(ng, 1), le32(ng, 20), Put16(ng, 1, false), Put16(ng, 0, false), le32(ng, 128), le32(ng, 20);
    le32(ng, 6), le32(ng, 32 + 60), le32(ng, 0), le32(ng, 0), le32(ng, 1000), le32(ng, 60), le32(ng, 1500);
    ng.append(reinterpret_cast<const char *>(frame.data()), 60);
    le32(ng, 32 + 60);

    std::string classic = FileHeader(false, true, 128);
    // Written out by hand because RecordBytes would fill in its counting pattern. This record has
    // to carry the same frame and lengths as the pcapng one, so that a single set of checks serves
    // both files.
    Put32(classic, 5, false), Put32(classic, 7000, false), Put32(classic, 60, false), Put32(classic, 1500, false);
    classic.append(reinterpret_cast<const char *>(frame.data()), 60);

    struct Case {
        const char *Name;
        std::string Bytes;
        bool InPlace;
    } cases[] = {{"capture.pcapng", ng, false}, {"capture.pcap", classic, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        CaptureFileReader file;
        ASSERT_TRUE(file.Open(Write(c.Name, c.Bytes))) << file.Error();
        EXPECT_EQ(file.InPlace(), c.InPlace);
        EXPECT_EQ(file.LinkType(), DLT_EN10MB);
        pcap_pkthdr h;
        const unsigned char *bytes = nullptr;
        ASSERT_EQ(file.Read(h, bytes), CaptureFileReader::Next::Frame) << file.Error();
        EXPECT_EQ(h.len, 1500u);
        ASSERT_EQ(h.caplen, 60u);
        EXPECT_EQ(std::memcmp(bytes, frame.data(), 60), 0);
        // After the only record the file must report a plain end, not a broken stream, whichever
        // way it is being read.
        EXPECT_EQ(file.Read(h, bytes), CaptureFileReader::Next::End);
    }
}

// The replay's messages: the library's words for what it cannot read, the file named once.
TEST_F(CaptureFiles, FilesThatCannotBeReadSayWhy)
{
    // A fault in the file header makes Open fail. In cut.pcap the header is whole and the record
    // stops after 16 + 14 bytes, so Open succeeds and the fault shows only at the first Read.
    const std::string header = FileHeader(false, false);
    struct Case {
        const char *Name;
        std::string Bytes; // null: no such file
        bool Opens;
        const char *Says;
    } cases[] = {
        {"missing.pcap", {}, false, "No such file or directory"},
        {"text.pcap", "this is no capture file at all", false, "unknown file format"},
        {"short.pcap", header.substr(0, 12), false, "truncated dump file"},
        {"cut.pcap", header + RecordBytes({1, 0, 60, 60}, false, 0).substr(0, 30), true, "truncated dump file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = c.Bytes.empty() ? dir_.filePath(QLatin1String(c.Name)) : Write(c.Name, c.Bytes);
        CaptureFileReader file;
        ASSERT_EQ(file.Open(path), c.Opens) << file.Error();
        if (c.Opens) {
            pcap_pkthdr h;
            const unsigned char *bytes = nullptr;
            EXPECT_EQ(file.Read(h, bytes), CaptureFileReader::Next::Broken);
        }
        // Built after the Read above, so that for cut.pcap the error is the one from reading the
        // record.
        const QString message = CaptureFileError(path, file.Error().c_str());
        EXPECT_TRUE(message.startsWith("Could not open capture file " + path)) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(c.Says))) << message.toStdString();
        // An error text may name the file itself, so putting the path in front of it unchanged
        // could show it twice.
        EXPECT_EQ(message.count(path), 1) << message.toStdString();
    }
}

// A helper whose stream breaks (here: a record longer than the stream's snap length) ends the
// capture, and the problem says so rather than quoting the helper.
TEST(HelperStream, ABrokenStreamEndsTheCaptureAndSaysSo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::string stream = FileHeader(false, false, 128);
    stream += RecordBytes({1, 0, 1000, 1000}, false, 0);
    QFile data(dir.filePath(QStringLiteral("stream.bin")));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(stream.data(), qint64(stream.size()));
    // The data must be written out before the script reads it. The script below is closed for a
    // further reason: Linux refuses to execute a file that is still open for writing.
    data.close();
    const QString helperPath = dir.filePath(QStringLiteral("tarnwick-capture"));
    QFile helper(helperPath);
    ASSERT_TRUE(helper.open(QIODevice::WriteOnly));
    // The script stands in for the helper: it prints the stream and then stays alive for 30
    // seconds. That is longer than the wait of 15 below, so the capture has to end because of the
    // bad record and not because the helper exited. With exec, the sleep takes over the shell's
    // process, so stopping the helper leaves no child behind.
    helper.write(QByteArray("#!/bin/sh\ncat '") + data.fileName().toLocal8Bit() + "'\nexec sleep 30\n");
    helper.close();
    ASSERT_TRUE(helper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The path outlives this test, so it is cleared at the end. The checks from here on are
    // EXPECTs, which carry on after a failure; an ASSERT would return early and leave later tests
    // with a helper whose directory is gone.
    SetCaptureHelperPath(helperPath);

    MonitorState state;
    TSniffThread thread(state);
    thread.DeviceName = QStringLiteral("lo");
    thread.Resume();
    EXPECT_TRUE(thread.WaitUntilFinished(std::chrono::seconds(15)));
    EXPECT_EQ(thread.Status(), CaptureStatus::Ended);
    EXPECT_TRUE(thread.Problem().contains(QLatin1String("is broken: invalid packet capture length 1000"))) << thread.Problem().toStdString();
    EXPECT_EQ(thread.EndError(), thread.Problem());
    SetCaptureHelperPath(QString());
}

} // namespace
} // namespace tarnwick::test
