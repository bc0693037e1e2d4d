// The desktop's live capture: a device that is not there is said once in a message box and then
// in the status line at every change, tried again every 5 s while the model ticks on, and counted
// again to the frame when it is back; frames lost in the last
// minute are said in the status line while it lasts.
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "monitor/options/DesktopCapture.h"
#include "monitor/window/Guiunit.h"
#include "tests/capture/support/ChildReport.h"

#include <QtTest>
#include <pcap/pcap.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace tarnwick;

namespace {

struct LossReport {
    bool Skipped = false;
    char Text[4096] = {};
};

bool Shell(const char *command)
{
    return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// `count` downloads of 1000 bytes on the wire, sent into tw1 so that they arrive on tw0.
bool SendDownloads(int count)
{
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return false;
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("tw1"));
    to.sll_halen = 6;
    unsigned char frame[1000] = {};
    std::memset(frame, 0x02, 12); // locally administered addresses
    frame[12] = 0x08;             // IPv4
    frame[14] = 0x45;
    frame[16] = (1000 - 14) >> 8;
    frame[17] = (1000 - 14) & 0xff;
    frame[22] = 64;
    frame[23] = 17;
    const unsigned char from[4] = {203, 0, 113, 5}, house[4] = {192, 168, 1, 10};
    std::memcpy(frame + 26, from, 4);
    std::memcpy(frame + 30, house, 4);
    bool sent = true;
    for (int i = 0; i < count && sent; ++i)
        sent = ::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == ssize_t(sizeof frame);
    ::close(fd);
    return sent;
}

// In a child, in a network namespace of its own: the window's capture on tw0 counts 100,000
// bytes, loses its device, says so while the model ticks on, and counts 100,000 more once tw0
// is back.
LossReport LoseAndRegainTheDesktopsDevice()
{
    using namespace std::chrono_literals;
    LossReport o;
    auto say = [&](const QString &text) {
        std::snprintf(o.Text, sizeof o.Text, "%s", text.toUtf8().constData());
        return o;
    };
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        o.Skipped = true;
        return say(QStringLiteral("needs root for a network namespace with a veth pair"));
    }
    Shell("sysctl -w net.ipv6.conf.default.disable_ipv6=1");
    const char *add = "ip link add tw0 type veth peer name tw1 && ip link set tw0 up && ip link set tw1 up";
    if (!Shell(add)) {
        o.Skipped = true;
        return say(QStringLiteral("cannot make a veth pair (ip)"));
    }
    MonitorState state;
    state.CountIpv6 = false;
    state.FapRecharge = 1000;
    state.FapMaxOnPeak = state.FapMax = 100000000;
    state.ThrottleLimit = 90000000;
    state.FapBytes = 50000000;
    TfrmGui gui(state);
    DesktopCapture capture(gui.Engine(), QStringLiteral("tw0"), &gui);
    LiveCapture &live = capture.Live();
    auto tickUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s; // only stops a hung test
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            gui.SpeedsTimerTimer();
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    auto total = [&] {
        std::lock_guard lock(state.CounterLock);
        return state.Totals.TotalDown;
    };
    auto fill = [&] {
        std::lock_guard lock(state.CounterLock);
        return state.FapBytes;
    };
    QStringList lines;
    if (!tickUntil([&] { return live.Capturing(); })) {
        if (state.CaptureProblem.contains(QLatin1String("permission"))) o.Skipped = true;
        return say(QStringLiteral("never captured: ") + state.CaptureProblem);
    }
    if (!SendDownloads(100)) return say(QStringLiteral("cannot send into tw1"));
    tickUntil([&] { return total() >= 100000; });
    lines << QStringLiteral("before: %1").arg(total());

    Shell("ip link del tw0");
    tickUntil([&] { return !live.Problem().isEmpty(); });
    lines << QStringLiteral("status: ") + gui.StatusText();
    const std::int32_t lostAt = fill();
    for (int i = 0; i < 10; ++i) gui.SpeedsTimerTimer();
    lines << QStringLiteral("recharged while lost: %1").arg(lostAt - fill());

    Shell(add);
    tickUntil([&] { return live.Capturing() && live.Problem().isEmpty(); });
    lines << QStringLiteral("back: ") + gui.StatusText();
    if (!SendDownloads(100)) return say(lines.join(QLatin1Char('\n')) + QStringLiteral("\ncannot send into tw1 again"));
    tickUntil([&] { return total() >= 200000; });
    for (int i = 0; i < 5; ++i) gui.SpeedsTimerTimer(); // nothing more comes
    lines << QStringLiteral("after: %1").arg(total());
    capture.Stop();
    return say(lines.join(QLatin1Char('\n')));
}

} // namespace

class TestDesktopCapture : public QObject {
    Q_OBJECT

    QStringList reports_;

private slots:
    void init()
    {
        reports_.clear();
        SetErrorReporter([this](const QString &text) { reports_ << text; });
    }
    void cleanup() { SetErrorReporter(nullptr); }

    void aMissingDeviceIsSaidOnceAndThenInTheStatusLine()
    {
        MonitorState state;
        TfrmGui gui(state);
        DesktopCapture capture(gui.Engine(), QStringLiteral("tw-no-such0"), &gui);
        QCOMPARE(reports_, QStringList{QStringLiteral("Could not open device")});
        QCOMPARE(gui.StatusText(), QStringLiteral("capture device \"tw-no-such0\" is not there; trying again every 5 s"));
        for (int i = 0; i < 12; ++i) gui.Ticks->Publish(TickResult{});
        QCOMPARE(reports_.size(), 1); // the retries do not bring the message box back
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("capture on \"tw-no-such0\" stopped; trying again every 5 s")));
        QVERIFY(gui.StatusText().contains(QStringLiteral("is not there")));
        QVERIFY(!state.CaptureProblem.isEmpty());
    }

    void aLostDeviceIsSaidRetriedAndCountedAgainWhenBack()
    {
        const std::optional<LossReport> report = tarnwick::test::RunInChild(LoseAndRegainTheDesktopsDevice);
        QVERIFY2(report.has_value(), "the child ended without a report");
        if (report->Skipped) QSKIP(report->Text);
        const QStringList lines = QString::fromUtf8(report->Text).split(QLatin1Char('\n'));
        QVERIFY2(lines.size() == 5, report->Text);
        QCOMPARE(lines[0], QStringLiteral("before: 100000"));
        QVERIFY2(lines[1].startsWith(QStringLiteral("status: capture on \"tw0\" stopped; trying again every 5 s")), report->Text);
        // The model ticks on while the device is away: ten ticks of 1000 bytes' recharge.
        QCOMPARE(lines[2], QStringLiteral("recharged while lost: 10000"));
        QCOMPARE(lines[3], QStringLiteral("back: capturing on \"tw0\" again"));
        QCOMPARE(lines[4], QStringLiteral("after: 200000")); // every frame, none twice
    }

    void framesLostInTheLastMinuteAreSaidWhileTheyLast()
    {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t *probe = pcap_open_live("lo", 128, 0, 100, errbuf);
        if (!probe) QSKIP("capturing on lo needs capture rights");
        pcap_close(probe);
        MonitorState state;
        TfrmGui gui(state);
        DesktopCapture capture(gui.Engine(), QStringLiteral("lo"), &gui);
        TSniffThread *thread = capture.Live().Thread();
        QVERIFY(thread);
        QVERIFY(thread->WaitUntilOpened(std::chrono::seconds(20)));
        QCOMPARE(thread->Status(), CaptureStatus::Capturing);
        gui.SetStatusText(QString());
        TickResult r;
        r.CaptureDroppedFrames = 3; // lost before: not in this minute
        gui.Ticks->Publish(r);
        QCOMPARE(gui.StatusText(), QString());
        r.CaptureDroppedFrames = 15;
        gui.Ticks->Publish(r);
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("12 frames lost in the last minute")));
        for (int i = 0; i < 59; ++i) gui.Ticks->Publish(r);
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("12 frames lost in the last minute")));
        gui.Ticks->Publish(r);
        QCOMPARE(gui.StatusText(), QString());
        QVERIFY(reports_.isEmpty());
    }
};

QTEST_MAIN(TestDesktopCapture)
#include "tst_desktopcapture.moc"
