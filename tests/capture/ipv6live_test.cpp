// A live capture of real IPv6 traffic: in a network namespace of its own (created by a child
// process and gone with it), "lo" carries two documentation addresses and UDP datagrams between
// them; the capture thread counts them exactly and reads the device's own prefixes.
#include "monitor/capture/DeviceList.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "monitor/core/Ipv6Settings.h"
#include "support/CaptureFixtures.h"

#include "tests/capture/support/ChildReport.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kLocal = "2001:db8:17:a05::5";  // on lo as a /64
constexpr const char *kRemote = "2001:db8:ffff::7";   // on lo as a /128
constexpr int kDownCount = 40, kUpCount = 25;
constexpr int kDownPayload = 200, kUpPayload = 500;
constexpr int kHeaders = 14 + 40 + 8; // Ethernet-framed loopback, IPv6, UDP

// What the child reports through a pipe. Skipped: the namespace could not be made (Why says so).
struct Outcome {
    bool Skipped = false;
    char Why[200] = {};
    Counters Got;
    bool CaptureRan = false;
    bool AdapterHasLocalNet = false;
    bool AdapterHasRemoteHost = false;
    bool AdapterHasOtherNet = false;
};

bool WriteFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Root gets a plain network namespace; anyone else one inside a user namespace of its own, where
// it holds the rights to configure and capture on its "lo".
bool EnterNamespace(std::string &why)
{
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return false;
    }
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        why = "cannot map the user into its namespace";
        return false;
    }
    return true;
}

int BoundUdp6(const char *address, sockaddr_in6 &name)
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    name = {};
    name.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &name.sin6_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&name), sizeof name) != 0) return -1;
    socklen_t len = sizeof name;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&name), &len);
    return fd;
}

bool Contains(const MonitorState &state, const char *address)
{
    unsigned char b[16];
    ::inet_pton(AF_INET6, address, b);
    std::lock_guard lock(state.CounterLock);
    return state.Ipv6AdapterSet.Contains(ReadIpv6(b));
}

// Runs in the child, inside the namespace.
Outcome CaptureInNamespace()
{
    Outcome o;
    auto skip = [&](const std::string &why) {
        o.Skipped = true;
        std::snprintf(o.Why, sizeof o.Why, "%s", why.c_str());
        return o;
    };
    std::string why;
    if (!EnterNamespace(why)) return skip(why);
    const std::string setup = std::string("ip link set lo up && ip addr add ") + kLocal + "/64 dev lo nodad && ip addr add " +
                              kRemote + "/128 dev lo nodad";
    if (std::system((setup + " 2>/dev/null").c_str()) != 0) return skip("cannot configure lo in the namespace (ip)");

    const DeviceList devices;
    if (!devices.Ok()) return skip(devices.Error().toStdString());
    if (!devices.Names().contains("lo")) return skip("no lo in the namespace");

    MonitorState state;
    state.UseAll192 = false;
    state.FapMax = INT32_MAX;
    SetIpv6LocalPrefixes(state, {"2001:db8:17:a00::/56"});
    // Both addresses sit on lo, so its own prefixes would make both local: they are read, not used.
    SetIpv6Choices(state, true, false);

    sockaddr_in6 localName{}, remoteName{};
    const int local = BoundUdp6(kLocal, localName);
    const int remote = BoundUdp6(kRemote, remoteName);
    if (local < 0 || remote < 0) return skip("cannot bind the test addresses");

    TSniffThread thread(state);
    thread.DeviceName = QStringLiteral("lo");
    thread.Resume();
    thread.WaitUntilOpened(30s);
    if (thread.Status() != CaptureStatus::Capturing) return skip("no capture rights on lo: " + thread.Problem().toStdString());
    o.CaptureRan = true;

    const std::string payload(kUpPayload, 'x');
    for (int i = 0; i < kDownCount; ++i)
        ::sendto(remote, payload.data(), kDownPayload, 0, reinterpret_cast<const sockaddr *>(&localName), sizeof localName);
    for (int i = 0; i < kUpCount; ++i)
        ::sendto(local, payload.data(), kUpPayload, 0, reinterpret_cast<const sockaddr *>(&remoteName), sizeof remoteName);

    // The library hands frames over within its one-second read time-out; a generous deadline.
    const auto end = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        const Counters c = Read(state);
        if (c.Totals.PacketsReceived + c.Totals.PacketsSent >= kDownCount + kUpCount || std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(10ms);
    }
    // A moment more, so that a frame counted twice would show.
    std::this_thread::sleep_for(200ms);
    thread.Stop();
    ::close(local);
    ::close(remote);
    o.Got = Read(state);
    o.AdapterHasLocalNet = Contains(state, "2001:db8:17:a05::1234");
    o.AdapterHasRemoteHost = Contains(state, kRemote);
    o.AdapterHasOtherNet = Contains(state, "2001:db8:17:a06::1");
    return o;
}

TEST(Ipv6LiveCapture, RealIpv6TrafficOnLoopbackInANamespaceIsCountedExactly)
{
    const std::optional<Outcome> report = tarnwick::test::RunInChild(CaptureInNamespace);
    ASSERT_TRUE(report.has_value()) << "the child ended without a report";
    const Outcome &o = *report;
    if (o.Skipped) GTEST_SKIP() << o.Why << " (run as root, or allow unprivileged user namespaces)";

    Counters expected;
    expected.Totals.TotalDown = expected.Frames.TickDownBytes = expected.Frames.TickFapBytes = expected.FapBytes = kDownCount * (kHeaders + kDownPayload);
    expected.Totals.PacketsReceived = kDownCount;
    expected.Totals.TotalUp = expected.Frames.TickUpBytes = kUpCount * (kHeaders + kUpPayload);
    expected.Totals.PacketsSent = kUpCount;
    expected.Frames.TickPackets = kDownCount + kUpCount;
    Counters counted = o.Got;
    counted.Totals.AvgPacketSize = 0;
    EXPECT_EQ(counted, expected);
    EXPECT_TRUE(o.AdapterHasLocalNet) << "the /64 of lo was not read as the device's prefix";
    EXPECT_TRUE(o.AdapterHasRemoteHost);
    EXPECT_FALSE(o.AdapterHasOtherNet);
}

} // namespace
} // namespace tarnwick::test
