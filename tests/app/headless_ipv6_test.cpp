// The headless program replaying a mixed capture: IPv4 and IPv6, tagged and PPPoE frames, and
// frames that are not IP, with the IPv6 lists in the settings file; the totals are what the
// provider counts, and switching IPv6 counting off leaves the IPv4 figures alone.
#include "tests/capture/support/FrameBuilder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <pcap/pcap.h>

namespace tarnwick::test {
namespace {

struct MixedFrame {
    FrameShape Frame;
    unsigned Length;
    int Repeat;
};

const AddressBytes Lan4 = V4("192.168.0.5"), Remote4 = V4("203.0.113.7");
const AddressBytes Lan6 = V6("2001:db8:17:a05::5"), Remote6 = V6("2001:db8:ffff::7");

// Expected: IPv4 down 10 x 1514 + PPPoE 5 x 1400; IPv4 up 10 x 66;
// IPv6 down 20 x 1280 + tagged 4 x 1000 + two tags 3 x 900; IPv6 up 8 x 90 + PPPoE 2 x 120.
const MixedFrame kMix[] = {
    {{Payload::IPv4, Remote4, Lan4}, 1514, 10},
    {{Payload::IPv4, Lan4, Remote4}, 66, 10},
    {{Payload::IPv4, Remote4, Lan4, 0, true}, 1400, 5},
    {{Payload::IPv6, Remote6, Lan6}, 1280, 20},
    {{Payload::IPv6, Lan6, Remote6}, 90, 8},
    {{Payload::IPv6, Remote6, Lan6, 1}, 1000, 4},
    {{Payload::IPv6, Remote6, Lan6, 2}, 900, 3},
    {{Payload::IPv6, Lan6, Remote6, 0, true}, 120, 2},
    // Nothing of these counts.
    {{Payload::IPv6, V6("2001:db8:bad::1"), Lan6}, 1500, 6},     // ignored remote
    {{Payload::IPv6, Lan6, V6("2001:db8:17:a77::1")}, 1500, 6},  // inside the LAN
    {{Payload::IPv6, V6("fe80::1"), V6("fe80::2")}, 200, 5},      // link-local pair
    {{Payload::IPv6, V6("fe80::1"), V6("ff02::fb")}, 300, 5},     // multicast
    {{Payload::Arp}, 60, 7},
    {{Payload::Unknown, Remote4, Lan4}, 1514, 7},
    {{Payload::IPv6, Remote6, Lan6, 3}, 1500, 2},                 // three tags
};
constexpr double kDown4 = 10 * 1514 + 5 * 1400, kUp4 = 10 * 66;
constexpr double kDown6 = 20 * 1280 + 4 * 1000 + 3 * 900, kUp6 = 8 * 90 + 2 * 120;

void WriteMixedCapture(const QString &path)
{
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65536);
    pcap_dumper_t *out = pcap_dump_open(dead, path.toLocal8Bit().constData());
    ASSERT_NE(out, nullptr);
    long micros = 0;
    // Interleaved, so every second of the capture holds a bit of everything.
    for (int round = 0; round < 20; ++round) {
        for (const MixedFrame &m : kMix) {
            if (round >= m.Repeat) continue;
            const std::vector<unsigned char> bytes = BuildFrame(DLT_EN10MB, m.Frame);
            pcap_pkthdr h{};
            h.ts.tv_sec = 1765800000 + micros / 1000000;
            h.ts.tv_usec = micros % 1000000;
            h.caplen = static_cast<bpf_u_int32>(bytes.size());
            h.len = m.Length;
            pcap_dump(reinterpret_cast<u_char *>(out), &h, bytes.data());
            micros += 37000;
        }
    }
    pcap_dump_close(out);
    pcap_close(dead);
}

class HeadlessIpv6 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "headless_ipv6_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    QJsonObject Replay(const QByteArray &ipv6Section)
    {
        QFile ini(dir.filePath("tarnwick.ini"));
        EXPECT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nuse192=0\nlanIPCount=1\nignIPCount=0\nfaprecharge=0\nlastshut=40000\n"
                  "[LANIPS]\nIP0=192.168.0.5\n" +
                  ipv6Section);
        ini.close();
        QProcess p;
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                {"--headless", "--settings", dir.path(), "--replay", dir.filePath("mixed.pcap"), "--fast"});
        p.waitForFinished(60000);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }

    QTemporaryDir dir;
};

TEST_F(HeadlessIpv6, AMixedCaptureGivesTheTotalsOfItsIpTraffic)
{
    WriteMixedCapture(dir.filePath("mixed.pcap"));
    const QByteArray lists = "localcount=1\nlocal0=2001:db8:17:a00::/56\nignoredcount=1\nignored0=2001:db8:bad::/48\n";

    const QJsonObject both = Replay("[IPv6]\n" + lists);
    EXPECT_EQ(both["downloaded_bytes_total"].toDouble(), kDown4 + kDown6);
    EXPECT_EQ(both["uploaded_bytes_total"].toDouble(), kUp4 + kUp6);
    EXPECT_EQ(both["packets_received"].toDouble(), 10 + 5 + 20 + 4 + 3);
    EXPECT_EQ(both["packets_sent"].toDouble(), 10 + 8 + 2);
    EXPECT_EQ(both["bucket_fill_bytes"].toDouble(), kDown4 + kDown6); // no recharge in this plan

    const QJsonObject ipv4Only = Replay("[IPv6]\ncount=0\n" + lists);
    EXPECT_EQ(ipv4Only["downloaded_bytes_total"].toDouble(), kDown4);
    EXPECT_EQ(ipv4Only["uploaded_bytes_total"].toDouble(), kUp4);
}

} // namespace
} // namespace tarnwick::test
