// The engine counts per device by itself: a fast replay of a LAN-side capture gives, every five
// ticks of the capture's clock, each device's rates, its bytes since the start, of the day (the
// history's earlier runs of the day included, begun again at midnight) and of the allowance's
// cycle (its free hours left out as for the totals); [Devices] count = 0 switches all of it off.
#include "monitor/engine/MonitorEngine.h"

#include "monitor/core/Core.h"
#include "monitor/devices/DeviceLive.h"
#include "monitor/devices/DeviceStore.h"
#include "monitor/devices/DeviceTable.h"
#include "monitor/history/HistoryRecorder.h"
#include "tests/devices/support/DeviceFrames.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <ctime>
#include <map>
#include <vector>

namespace tarnwick {
namespace {

using test::DeviceFrame;

constexpr const char *kGateway = "02:00:00:00:00:fe";
constexpr const char *kLaptop = "02:11:22:33:44:01";
constexpr const char *kPhone = "02:11:22:33:44:02";
constexpr const char *kPrinter = "02:11:22:33:44:05";
constexpr const char *kRemote = "198.51.100.7";
constexpr std::int64_t kDay = 1790035200; // 2026-09-22 00:00:00 UTC; the test runs with TZ=UTC

std::int64_t Micros(std::int64_t unixSeconds, double plus) { return unixSeconds * 1000000 + std::int64_t(plus * 1e6); }

DeviceFrame Down(const char *mac, const char *local, std::uint32_t length, std::int64_t at)
{
    return {kGateway, mac, kRemote, local, length, at};
}
DeviceFrame Up(const char *mac, const char *local, std::uint32_t length, std::int64_t at)
{
    return {mac, kGateway, local, kRemote, length, at};
}
// Counted by no one (LAN to LAN): keeps the capture's clock going.
DeviceFrame Quiet(std::int64_t at) { return {kLaptop, kPrinter, "192.168.0.10", "192.168.0.20", 60, at}; }

class DevicesEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("TZ", "UTC");
        ::tzset();
        static int argc = 1;
        static char name[] = "devicesengine_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        SetSettingsDirectory(dir.path());
        Settings(QStringLiteral("1"));
    }
    void TearDown() override { SetSettingsDirectory(QString()); }

    // [Devices] with the gateway's own MAC, a name for the laptop, no lease files, no OUI table
    // and no reverse DNS (no look-up leaves the machine).
    void Settings(const QString &count)
    {
        QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QString none = dir.filePath(QStringLiteral("none"));
        ini.write(QStringLiteral("[Devices]\ncount=%1\nself=%2\n%3=Laptop\nreversedns=0\ndnsmasqleases=%4\ndhcpdleases=%4\n"
                                 "networkdleases=%4\noui=%4\n")
                      .arg(count, QString::fromLatin1(kGateway), QString::fromLatin1(kLaptop), none)
                      .toUtf8());
    }

    // A fast replay of `frames` as the terminal runs it (on the calling thread), or as the desktop
    // does (on a capture thread that hands each tick over); every DevicesUpdated is kept.
    enum class Way { CallingThread, CaptureThread };
    std::vector<LiveDevices> Replay(const std::vector<DeviceFrame> &frames, bool history, const AllowancePlan &plan = {},
                                    Way way = Way::CallingThread)
    {
        const QString file = dir.filePath(QStringLiteral("lan-%1.pcap").arg(++replays));
        test::WriteDevicePcap(file, frames);
        EngineOptions o;
        o.ReplayFile = file;
        o.Fast = true;
        o.SavesLevel = history;
        MonitorEngine engine(o);
        engine.Allowance().SetPlan(plan);
        if (history) engine.StartHistory();
        std::vector<LiveDevices> updates;
        QObject::connect(&engine, &MonitorEngine::DevicesUpdated, &engine,
                         [&updates](const LiveDevices &d) { updates.push_back(d); });
        if (way == Way::CallingThread) {
            const ReplayOutcome outcome = engine.RunFastReplay([] { return true; });
            EXPECT_TRUE(outcome.Ok) << outcome.Error.toStdString();
        } else {
            QEventLoop loop;
            QObject::connect(&engine, &MonitorEngine::ReplayEnded, &loop, [&loop](bool ok, const QString &error) {
                EXPECT_TRUE(ok) << error.toStdString();
                loop.quit();
            });
            QTimer::singleShot(30000, &loop, &QEventLoop::quit);
            engine.StartReplayThread();
            loop.exec();
        }
        on = engine.Devices() != nullptr;
        engine.Stop();
        return updates;
    }

    void ExpectOwnFigures(Way way);

    QTemporaryDir dir;
    int replays = 0;
    bool on = false;
};

const LiveDevice *Find(const LiveDevices &d, const char *key)
{
    for (const LiveDevice &x : d.Devices)
        if (x.Key == QLatin1String(key)) return &x;
    return nullptr;
}

TEST_F(DevicesEngineTest, AFastReplayGivesEachDeviceItsOwnFiguresEveryFiveTicks)
{
    for (const Way way : {Way::CallingThread, Way::CaptureThread}) {
        SCOPED_TRACE(way == Way::CallingThread ? "the terminal's replay" : "the desktop's replay");
        ExpectOwnFigures(way);
    }
}

void DevicesEngineTest::ExpectOwnFigures(Way way)
{
    const std::int64_t t0 = kDay + 3600;
    const std::vector<DeviceFrame> frames = {
        Down(kLaptop, "192.168.0.10", 1000, Micros(t0, 0.2)),
        Up(kPhone, "192.168.0.11", 200, Micros(t0, 0.4)),
        // The gateway's own traffic: its own MAC.
        DeviceFrame{"02:99:99:99:99:99", kGateway, kRemote, "192.168.0.1", 300, Micros(t0, 0.6)},
        Down(kLaptop, "192.168.0.10", 500, Micros(t0, 5.2)),
        Up(kLaptop, "192.168.0.10", 40, Micros(t0, 5.3)),
        Quiet(Micros(t0, 11.5)),
    };
    const std::vector<LiveDevices> updates = Replay(frames, false, {}, way);
    ASSERT_TRUE(on);
    ASSERT_EQ(updates.size(), 2u); // ticks 5 and 10 of twelve
    const LiveDevices &first = updates[0], &second = updates[1];
    EXPECT_EQ(first.Interval, 5.0);
    EXPECT_EQ(second.UnixTime - first.UnixTime, 5.0);
    // Highest rate first; the unattributed record among them.
    std::vector<QString> order;
    for (const LiveDevice &d : first.Devices) order.push_back(d.Key);
    EXPECT_EQ(order, (std::vector<QString>{QString::fromLatin1(kLaptop), QStringLiteral("unattributed"), QString::fromLatin1(kPhone)}));

    const LiveDevice *laptop = Find(first, kLaptop);
    ASSERT_NE(laptop, nullptr);
    EXPECT_EQ(laptop->Name, QStringLiteral("Laptop"));
    EXPECT_EQ(laptop->Mac, QString::fromLatin1(kLaptop));
    EXPECT_EQ(laptop->Addresses, QStringList{QStringLiteral("192.168.0.10")});
    EXPECT_EQ(laptop->DownRate, 200);
    EXPECT_EQ(laptop->RunDown, 1000);
    EXPECT_EQ(laptop->DayDown, 1000);
    EXPECT_EQ(laptop->CycleCounted, 0); // not an allowance
    EXPECT_EQ(Find(first, kPhone)->UpRate, 40);
    EXPECT_EQ(Find(first, kPhone)->Name, QString::fromLatin1(kPhone)); // nothing names it
    EXPECT_EQ(Find(first, "unattributed")->DownRate, 60);

    laptop = Find(second, kLaptop);
    ASSERT_NE(laptop, nullptr);
    EXPECT_EQ(laptop->DownRate, 100);
    EXPECT_EQ(laptop->UpRate, 8);
    EXPECT_EQ(laptop->RunDown, 1500);
    EXPECT_EQ(laptop->RunUp, 40);
    EXPECT_EQ(laptop->DayDown, 1500);
    const LiveDevice *phone = Find(second, kPhone);
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(phone->UpRate, 0);
    EXPECT_EQ(phone->RunUp, 200);
    EXPECT_EQ(second.Devices.front().Key, QString::fromLatin1(kLaptop));
}

TEST_F(DevicesEngineTest, CountZeroSwitchesPerDeviceCountingOff)
{
    Settings(QStringLiteral("0"));
    const std::int64_t t0 = kDay + 3600;
    const std::vector<LiveDevices> updates =
        Replay({Down(kLaptop, "192.168.0.10", 1000, Micros(t0, 0.2)), Quiet(Micros(t0, 11.5))}, true);
    EXPECT_FALSE(on);
    EXPECT_TRUE(updates.empty());
    // The totals are recorded, the devices are not.
    DeviceStore store(HistoryDatabasePath(dir.path()), false);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    EXPECT_TRUE(store.Usage(std::nullopt, std::nullopt).empty());
}

// An earlier run of the day is in the history: the day's figures start from it, and the cycle's
// from its hours as the allowance meter counts them (the free half hour before midnight left
// out); at midnight the day begins again while the cycle goes on.
TEST_F(DevicesEngineTest, TheDayStartsFromTheHistoryAndBeginsAgainAtMidnight)
{
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 1000000000;
    plan.BillingDay = 1;
    plan.Free = {23 * 60 + 30, 0};
    // The earlier run: 1000 bytes at 23:10, 400 at 23:40 (free).
    const std::int64_t evening = kDay + 23 * 3600 + 600;
    Replay({Down(kLaptop, "192.168.0.10", 1000, Micros(evening, 0.2)), Down(kLaptop, "192.168.0.10", 400, Micros(evening + 1800, 0.2)),
            Quiet(Micros(evening + 1810, 0.5))},
           true, plan);
    // This run: 500 at 23:59:50 (free), 70 at 00:00:05.
    const std::int64_t late = kDay + 86400 - 10;
    const std::vector<LiveDevices> updates = Replay({Down(kLaptop, "192.168.0.10", 500, Micros(late, 0.2)),
                                                     Down(kLaptop, "192.168.0.10", 70, Micros(late + 15, 0.2)), Quiet(Micros(late + 21, 0.5))},
                                                    true, plan);
    const double midnight = double(kDay + 86400);
    const LiveDevices *before = nullptr;
    for (const LiveDevices &u : updates)
        if (u.UnixTime < midnight) before = &u;
    ASSERT_NE(before, nullptr);
    ASSERT_FALSE(updates.empty());
    const LiveDevice *laptop = Find(*before, kLaptop);
    ASSERT_NE(laptop, nullptr);
    EXPECT_EQ(laptop->DayDown, 1900);
    EXPECT_EQ(laptop->CycleCounted, 700); // the hour 23:00 of 1400 bytes, half of it free
    EXPECT_EQ(laptop->RunDown, 500);
    for (const LiveDevices &u : updates)
        if (u.UnixTime >= midnight) {
            EXPECT_LE(Find(u, kLaptop)->DayDown, 70) << u.UnixTime;
        }
    laptop = Find(updates.back(), kLaptop);
    ASSERT_NE(laptop, nullptr);
    EXPECT_GE(updates.back().UnixTime, midnight);
    EXPECT_EQ(laptop->DayDown, 70);
    EXPECT_EQ(laptop->RunDown, 570);
    EXPECT_EQ(laptop->CycleCounted, 770);
}

} // namespace
} // namespace tarnwick
