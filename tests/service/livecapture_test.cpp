// The all-day live capture shared by the terminal, the service and the desktop: a device that
// goes away is reported with the capture helper's reason and tried again until it is back, and
// the frames lost in the last minute are read from the running total.
#include "monitor/engine/LiveCapture.h"

#include "tests/capture/support/ChildReport.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

TEST(RecentLoss, CountsOnlyTheFramesLostInTheLastSixtyTicks)
{
    RecentLoss loss;
    EXPECT_EQ(loss.LastMinute(), 0);
    loss.Add(5); // lost before this run of ticks: not in its minute
    EXPECT_EQ(loss.LastMinute(), 0);
    loss.Add(12);
    EXPECT_EQ(loss.LastMinute(), 7);
    for (int i = 0; i < 59; ++i) loss.Add(12);
    EXPECT_EQ(loss.LastMinute(), 7); // the tick that lost them is 60 ticks back
    loss.Add(12);
    EXPECT_EQ(loss.LastMinute(), 0);
    loss.Add(13);
    EXPECT_EQ(loss.LastMinute(), 1);
}

struct Outcome {
    bool Skipped = false;
    char Text[4096] = {};
};

bool Shell(const char *command)
{
    return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs in a child, in a network namespace of its own, so that its device comes and goes
// without touching anything else on the machine.
Outcome LoseAndRegainADevice()
{
    Outcome o;
    auto say = [&](const std::string &text) {
        std::snprintf(o.Text, sizeof o.Text, "%s", text.c_str());
        return o;
    };
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        o.Skipped = true;
        return say("needs root for a network namespace with a veth pair");
    }
    const char *add = "ip link add tw0 type veth peer name tw1 && ip link set tw0 up && ip link set tw1 up";
    if (!Shell(add)) {
        o.Skipped = true;
        return say("cannot make a veth pair (ip)");
    }
    MonitorState state;
    QStringList reports;
    LiveCapture live(state, QStringLiteral("tw0"), [&](const QString &text) { reports << text; }, 1);
    auto tickUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            live.OnTick();
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    live.Start();
    if (!tickUntil([&] { return live.Capturing(); })) {
        if (!state.CaptureProblem.isEmpty() && state.CaptureProblem.contains(QLatin1String("permission"))) o.Skipped = true;
        return say("never captured: " + reports.join(QLatin1String(" | ")).toStdString());
    }
    Shell("ip link del tw0");
    if (!tickUntil([&] { return reports.size() >= 1; })) return say("the loss was not reported");
    const QString problem = state.CaptureProblem;
    Shell(add);
    tickUntil([&] { return reports.size() >= 2 && live.Capturing(); });
    const bool cleared = state.CaptureProblem.isEmpty();
    live.Stop();
    return say((reports.join(QLatin1Char('\n')) + QLatin1String("\nproblem: ") + problem +
                QLatin1String(cleared ? "\ncleared" : "\nnot cleared"))
                   .toStdString());
}

TEST(LiveCapture, ADeviceThatGoesAwayIsReportedWithItsReasonAndCapturedAgainWhenBack)
{
    const std::optional<Outcome> report = tarnwick::test::RunInChild(LoseAndRegainADevice);
    ASSERT_TRUE(report.has_value()) << "the child ended without a report";
    const Outcome &o = *report;
    if (o.Skipped) GTEST_SKIP() << o.Text;

    const QStringList lines = QString::fromUtf8(o.Text).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 4) << o.Text;
    // The terminal's two texts, the first with the helper's reason.
    EXPECT_TRUE(lines[0].startsWith(QLatin1String("capture on \"tw0\" stopped; trying again every 1 s (tarnwick-capture: ")))
        << o.Text;
    EXPECT_TRUE(lines[0].contains(QLatin1String("disappeared"))) << o.Text;
    EXPECT_EQ(lines[lines.size() - 3], QStringLiteral("capturing on \"tw0\" again")) << o.Text;
    EXPECT_TRUE(lines[lines.size() - 2].startsWith(QLatin1String("problem: tarnwick-capture: capture on tw0 ended"))) << o.Text;
    EXPECT_EQ(lines.last(), QStringLiteral("cleared"));
}

} // namespace
} // namespace tarnwick::test
