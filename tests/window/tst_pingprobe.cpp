// The latency probe with real ICMP on loopback: a reply, a time-out, the event loop running on
// while an echo waits, the echo sent by the capture helper, and the probe without any way to
// send one. Time-outs and the socket kinds are
// set up inside network namespaces the test makes and leaves again; nothing leaves loopback.
#include "monitor/window/PingProbe.h"
#include "monitor/capture/CaptureHelper.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

bool CanOpenIcmpSocket()
{
    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

bool WriteSysctl(const char *path, const QByteArray &value)
{
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::WriteOnly) && f.write(value) == value.size();
}

// This thread in a fresh network namespace with only its own loopback, up. Sockets opened
// meanwhile belong to it; the namespace goes when the thread leaves and the sockets are closed.
class IsolatedLoopback {
public:
    struct Options {
        bool AnswerEcho = true;         // false: the kernel ignores every echo request
        bool AllowDatagramIcmp = false; // opens net.ipv4.ping_group_range to every group
    };
    explicit IsolatedLoopback(Options o)
    {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            Why = QString("cannot create a network namespace (%1); needs CAP_SYS_ADMIN").arg(std::strerror(errno));
            return;
        }
        entered_ = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                        (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
        if (s >= 0) ::close(s);
        if (!up) {
            Why = "cannot bring up the namespace's loopback";
            return;
        }
        if (!o.AnswerEcho && !WriteSysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1")) {
            Why = "cannot switch off echo replies in the namespace";
            return;
        }
        if (o.AllowDatagramIcmp && !WriteSysctl("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) {
            Why = "cannot open ping_group_range in the namespace";
            return;
        }
        Ready = true;
    }
    ~IsolatedLoopback()
    {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    bool Ready = false;
    QString Why;

private:
    int original_ = -1;
    bool entered_ = false;
};

// Takes CAP_NET_RAW out of this thread's effective set (it stays permitted and comes back).
class WithoutRawSockets {
public:
    WithoutRawSockets()
    {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, data_) != 0) return;
        saved_ = data_[CAP_NET_RAW / 32].effective;
        data_[CAP_NET_RAW / 32].effective &= ~(1U << (CAP_NET_RAW % 32));
        dropped_ = ::syscall(SYS_capset, &header_, data_) == 0;
    }
    ~WithoutRawSockets()
    {
        if (!dropped_) return;
        data_[CAP_NET_RAW / 32].effective = saved_;
        ::syscall(SYS_capset, &header_, data_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct data_[2]{};
    __u32 saved_ = 0;
    bool dropped_ = false;
};

// Everything written to standard error meanwhile.
class StderrCapture {
public:
    StderrCapture()
    {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(file_.handle(), 2);
    }
    QByteArray Finish()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        file_.seek(0);
        return file_.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace

class TestPingProbe : public QObject {
    Q_OBJECT

    // Looks up and pings address as the monitor window does; returns the reply count.
    static int Probe(TPing &ping, const QString &address)
    {
        QSignalSpy looked(&ping, &TPing::DnsLookupDone);
        ping.DnsLookup(address);
        if (looked.count() != 0) return -1; // the event comes later, never inside the call
        if (!looked.wait(5000)) return -2;
        QSignalSpy echoed(&ping, &TPing::EchoReply);
        ping.SetAddress(ping.LookupResult());
        ping.Ping();
        if (echoed.count() != 0) return -3; // never inside the call either
        if (!echoed.wait(15000)) return -4;
        return echoed.at(0).at(0).toInt();
    }

private slots:
    void replyFromLoopback()
    {
        if (!CanOpenIcmpSocket()) QSKIP("no ICMP socket allowed here (datagram sockets closed, no CAP_NET_RAW)");
        TPing ping(nullptr);
        ping.SetTimeout(10000);
        ping.SetTTL(64);
        ping.SetSize(32);
        QCOMPARE(Probe(ping, "127.0.0.1"), 1);
        QCOMPARE(ping.LookupResult(), QString("127.0.0.1"));
        QVERIFY(ping.GetReply().RoundTripMs >= 0);
        QVERIFY(ping.GetReply().RoundTripMs < 10000);
        // Large data and the next sequence number on the same probe.
        ping.SetSize(1400);
        QCOMPARE(Probe(ping, "127.0.0.1"), 1);
    }

    void bothSocketKinds_data()
    {
        QTest::addColumn<bool>("datagram");
        QTest::newRow("through the capture helper") << false;
        QTest::newRow("ICMP datagram socket") << true;
    }

    void bothSocketKinds()
    {
        QFETCH(bool, datagram);
        IsolatedLoopback net({.AnswerEcho = true, .AllowDatagramIcmp = datagram});
        if (!net.Ready) QSKIP(qPrintable(net.Why));
        std::optional<WithoutRawSockets> noRaw;
        if (datagram) noRaw.emplace(); // so that the datagram socket is the one used
        TPing ping(nullptr);
        ping.SetTimeout(10000);
        QCOMPARE(Probe(ping, "127.0.0.1"), 1);
    }

    // No reply within the time-out: 0 replies; meanwhile the event loop runs on, so the monitor's
    // one-second tick would not miss a beat.
    void timeOutReportsNoReplyAndTicksGoOn()
    {
        IsolatedLoopback net({.AnswerEcho = false});
        if (!net.Ready) QSKIP(qPrintable(net.Why));
        TPing ping(nullptr);
        ping.SetTimeout(500);
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
        tick.start(10);
        QCOMPARE(Probe(ping, "127.0.0.1"), 0);
        QVERIFY2(ticks >= 5, qPrintable(QString("only %1 ticks during a 500 ms wait").arg(ticks)));
    }

    void failedLookupEchoesNowhere_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("empty") << QString();
        QTest::newRow("IPv6 only") << QString("::1");
    }

    void failedLookupEchoesNowhere()
    {
        QFETCH(QString, host);
        TPing ping(nullptr);
        QSignalSpy looked(&ping, &TPing::DnsLookupDone);
        ping.DnsLookup(host);
        QVERIFY(looked.wait(5000));
        QVERIFY(looked.at(0).at(0).toInt() != 0);
        QVERIFY(ping.LookupResult().isEmpty());
        QSignalSpy echoed(&ping, &TPing::EchoReply);
        ping.SetAddress(ping.LookupResult());
        ping.Ping();
        QVERIFY(echoed.wait(5000));
        QCOMPARE(echoed.at(0).at(0).toInt(), 0);
    }

    // Neither an ICMP datagram socket nor a helper that may send the echo: 0 replies said as no
    // permission (not as a silent host), and the reason once on the console, not at every probe.
    void withoutAnyWaySaysNoPermissionOnce()
    {
        IsolatedLoopback net({}); // a new namespace keeps ping_group_range closed
        if (!net.Ready) QSKIP(qPrintable(net.Why));
        WithoutRawSockets noRaw;
        if (CanOpenIcmpSocket()) QSKIP("an ICMP socket is still allowed");
        SetCaptureHelperPath(QStringLiteral("/nonexistent/tarnwick-capture"));
        StderrCapture err;
        TPing ping(nullptr);
        const int first = Probe(ping, "127.0.0.1");
        const bool refused = ping.NoPermission();
        const int second = Probe(ping, "127.0.0.1");
        const QByteArray text = err.Finish();
        SetCaptureHelperPath(QString());
        QCOMPARE(first, 0);
        QVERIFY(refused);
        QCOMPARE(second, 0);
        QVERIFY(ping.NoPermission());
        QCOMPARE(text.count("cannot send ICMP echo requests"), 1);
        QVERIFY(text.contains("ping_group_range"));
        QVERIFY(text.contains("CAP_NET_RAW"));
        QCOMPARE(text.count('\n'), 1);
    }

    // A host that does not answer is not a missing permission.
    void aSilentHostIsNotAMissingPermission()
    {
        if (!CanOpenIcmpSocket()) QSKIP("no ICMP socket allowed here (datagram sockets closed, no CAP_NET_RAW)");
        IsolatedLoopback net({.AnswerEcho = false});
        if (!net.Ready) QSKIP(qPrintable(net.Why));
        TPing ping(nullptr);
        ping.SetTimeout(300);
        QCOMPARE(Probe(ping, "127.0.0.1"), 0);
        QVERIFY(!ping.NoPermission());
    }
};

QTEST_GUILESS_MAIN(TestPingProbe)
#include "tst_pingprobe.moc"
