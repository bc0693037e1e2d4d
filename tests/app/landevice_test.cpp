// A gateway in network namespaces of its own: two household devices (veth pairs, each in a
// namespace of its own) on a bridge, routed out of a WAN veth. The terminal program counts the
// totals on the WAN device and tells the devices apart on the bridge (--lan-device); afterwards
// `tarnwick devices` gives each device exactly the bytes it sent, and the devices' rows add up to
// the totals the WAN side counted.
#include "monitor/app/CommandLine.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

bool Shell(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(LanDeviceCommandLine, OnlyForALiveCaptureOfTheTerminal)
{
    struct Case {
        QStringList Args;
        bool Ok;
        QString Lan;
    };
    const QString file = QStringLiteral(TARNWICK_SOURCE_DIR "/CMakeLists.txt");
    const std::vector<Case> cases = {
        {{"--headless", "--device", "eth0", "--lan-device", "br-lan"}, true, "br-lan"},
        {{"--headless", "--device", "eth0"}, true, ""},
        {{"--lan-device", "br-lan"}, false, ""},                               // the desktop has none
        {{"--headless", "--lan-device"}, false, ""},                           // needs a value
        {{"--headless", "--replay", file, "--lan-device", "br-lan"}, false, ""}, // a replay attributes its own frames
        {{"--headless", "--source", "http://127.0.0.1:1", "--lan-device", "br-lan"}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        QString error;
        const auto parsed = ParseCommandLine(QStringList{QStringLiteral("tarnwick")} + c.Args, error);
        ASSERT_EQ(parsed.has_value(), c.Ok) << error.toStdString();
        if (parsed) EXPECT_EQ(parsed->LanDevice, c.Lan);
        else EXPECT_FALSE(error.isEmpty());
    }
}

class LanDeviceLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (!Shell("ip -V")) GTEST_SKIP() << "needs ip (iproute2)";
        const std::string pid = std::to_string(::getpid());
        gateway = "tarnwick-lan-" + pid;
        first = gateway + "-a";
        second = gateway + "-b";
        made = true;
        for (const std::string &ns : {gateway, first, second})
            ASSERT_TRUE(Shell("ip netns add " + ns + " && ip netns exec " + ns +
                              " sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"))
                << ns;
        const std::string g = "ip -n " + gateway + " ";
        const std::vector<std::string> steps = {
            "ip netns exec " + gateway + " sysctl -qw net.ipv4.ip_forward=1",
            g + "link add br0 type bridge forward_delay 0",
            g + "addr add 192.168.50.1/24 dev br0",
            g + "link set br0 up",
            g + "link set lo up",
            g + "link add pa type veth peer name da netns " + first,
            g + "link add pb type veth peer name db netns " + second,
            g + "link set pa master br0 up",
            g + "link set pb master br0 up",
            "ip -n " + first + " link set da address 02:11:22:33:44:01 up",
            "ip -n " + first + " addr add 192.168.50.11/24 dev da",
            "ip -n " + first + " route add default via 192.168.50.1",
            "ip -n " + second + " link set db address 02:11:22:33:44:02 up",
            "ip -n " + second + " addr add 192.168.50.12/24 dev db",
            "ip -n " + second + " route add default via 192.168.50.1",
            // The WAN: the provider's side answers no one; its MAC is known.
            g + "link add wan0 type veth peer name wan1",
            g + "link set wan0 up",
            g + "link set wan1 up",
            g + "addr add 10.9.0.1/24 dev wan0",
            g + "neigh add 10.9.0.2 lladdr 02:99:99:99:99:99 dev wan0 nud permanent",
        };
        for (const std::string &s : steps) ASSERT_TRUE(Shell(s)) << s;
    }
    void TearDown() override
    {
        if (monitor.state() != QProcess::NotRunning) {
            monitor.kill();
            monitor.waitForFinished(10000);
        }
        if (made)
            for (const std::string &ns : {second, first, gateway}) Shell("ip netns del " + ns);
    }

    // `count` UDP datagrams of `size` bytes from the device in namespace `ns` to the WAN's side.
    static bool Send(const std::string &ns, int count, int size)
    {
        return Shell("ip netns exec " + ns + " bash -c 'for i in $(seq " + std::to_string(count) + "); do head -c " +
                     std::to_string(size) + " /dev/zero > /dev/udp/10.9.0.2/9; done'");
    }

    // The body of a GET to the monitor's service, on the gateway namespace's own loopback.
    QByteArray Get(const char *path) const
    {
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(gateway), QStringLiteral("bash"),
                                       QStringLiteral("-c"),
                                       QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1; printf 'GET %2 HTTP/1.0\\r\\n\\r\\n' >&3; cat <&3")
                                           .arg(kPort)
                                           .arg(QLatin1String(path))});
        if (!p.waitForFinished(20000)) return {};
        const QByteArray answer = p.readAllStandardOutput();
        const qsizetype body = answer.indexOf("\r\n\r\n");
        return body < 0 ? QByteArray() : answer.mid(body + 4);
    }

    static constexpr int kPort = 8741;
    std::string gateway, first, second;
    bool made = false;
    QProcess monitor;
};

TEST_F(LanDeviceLive, EachDeviceGetsExactlyItsBytesAndTheRowsAddUpToTheTotals)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        const QString none = dir.filePath(QStringLiteral("none"));
        ini.write(QStringLiteral("[Devices]\nreversedns=0\ndnsmasqleases=%1\ndhcpdleases=%1\nnetworkdleases=%1\noui=%1\n")
                      .arg(none)
                      .toUtf8());
    }
    // A device's bytes reach the two captures a moment apart; they are booked together within
    // the minute, so the datagrams are sent well inside one.
    const int second = QDateTime::currentDateTime().time().second();
    if (second > 40) std::this_thread::sleep_for(std::chrono::seconds(62 - second));

    monitor.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(gateway),
                                         QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), QStringLiteral("--headless"),
                                         QStringLiteral("--settings"), dir.path(), QStringLiteral("--device"), QStringLiteral("wan0"),
                                         QStringLiteral("--lan-device"), QStringLiteral("br0"), QStringLiteral("--listen"),
                                         QStringLiteral("127.0.0.1:%1").arg(kPort)});
    ASSERT_TRUE(monitor.waitForStarted(10000));
    std::this_thread::sleep_for(4s); // both captures open
    ASSERT_EQ(monitor.state(), QProcess::Running) << monitor.readAllStandardError().toStdString();
    ASSERT_TRUE(Send(first, 10, 100));
    ASSERT_TRUE(Send(this->second, 5, 300));
    std::this_thread::sleep_for(3s); // the ticks that count them
    // The service tells of the LAN side's capture too: on it, and nothing lost.
    const QJsonObject status = QJsonDocument::fromJson(Get("/status")).object();
    EXPECT_EQ(status.value("lan_capture").toObject(),
              (QJsonObject{{"device", "br0"}, {"dropped_frames", 0}, {"problem", QJsonValue::Null}}))
        << QJsonDocument(status).toJson().toStdString();
    EXPECT_TRUE(Get("/metrics").contains("\ntarnwick_lan_capture_dropped_frames_total{device=\"br0\"} 0\n"));
    monitor.terminate();
    ASSERT_TRUE(monitor.waitForFinished(20000));
    const QByteArray errors = monitor.readAllStandardError();
    EXPECT_EQ(monitor.exitCode(), 0) << errors.toStdString();

    QProcess devices;
    devices.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                  {QStringLiteral("devices"), QStringLiteral("--settings"), dir.path(), QStringLiteral("--format"), QStringLiteral("json")});
    ASSERT_TRUE(devices.waitForFinished(60000));
    ASSERT_EQ(devices.exitCode(), 0) << devices.readAllStandardError().toStdString();
    const QJsonObject o = QJsonDocument::fromJson(devices.readAllStandardOutput()).object();
    std::map<QString, std::pair<qint64, qint64>> got;
    qint64 down = 0, up = 0;
    for (const QJsonValue &v : o.value(QStringLiteral("devices")).toArray()) {
        const QJsonObject d = v.toObject();
        got[d.value(QStringLiteral("mac")).toString()] = {d.value(QStringLiteral("downloaded_bytes")).toInteger(),
                                                           d.value(QStringLiteral("uploaded_bytes")).toInteger()};
        down += d.value(QStringLiteral("downloaded_bytes")).toInteger();
        up += d.value(QStringLiteral("uploaded_bytes")).toInteger();
    }
    // A datagram of N bytes is N + 8 + 20 + 14 on the wire.
    const std::map<QString, std::pair<qint64, qint64>> want = {
        {QStringLiteral("02:11:22:33:44:01"), {0, 10 * 142}},
        {QStringLiteral("02:11:22:33:44:02"), {0, 5 * 342}},
    };
    EXPECT_EQ(got, want) << errors.toStdString();
    const QJsonObject rest = o.value(QStringLiteral("unattributed")).toObject();
    EXPECT_EQ(rest.value(QStringLiteral("counted_bytes")).toInteger(), 0);
    down += rest.value(QStringLiteral("downloaded_bytes")).toInteger();
    up += rest.value(QStringLiteral("uploaded_bytes")).toInteger();

    // The totals are the WAN side's, and the rows add up to them.
    HistoryStore totals(HistoryDatabasePath(dir.path()), false);
    ASSERT_TRUE(totals.Ok());
    qint64 totalDown = 0, totalUp = 0;
    for (const HistoryRow &r : totals.Query(std::nullopt, std::nullopt, HistoryGrain::Day)) {
        totalDown += r.Down;
        totalUp += r.Up;
    }
    EXPECT_EQ(totalUp, 10 * 142 + 5 * 342);
    EXPECT_EQ(totalDown, 0);
    EXPECT_EQ(std::make_pair(down, up), std::make_pair(totalDown, totalUp));
}

} // namespace
} // namespace tarnwick
