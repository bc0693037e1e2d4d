// The per-device alerts: a device passing a day's gigabytes, and a device passing a share of a
// monthly allowance in its cycle. The devices' figures are made here as the engine hands them out.
#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/AlertCommand.h"
#include "monitor/alerts/AlertRules.h"
#include "monitor/alerts/HeadlessAlerts.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QFile>
#include <QTemporaryDir>

using namespace tarnwick;

namespace {

constexpr std::int64_t GB = 1000000000; // the rule's gigabytes, as the allowance's: decimal

const QDate kDay(2027, 1, 4);

LiveDevice Device(const QString &key, std::int64_t dayBytes, std::int64_t cycleBytes = 0, const QString &name = "Laptop")
{
    LiveDevice d;
    d.Key = key;
    if (key.count(u':') == 5) d.Mac = key;
    d.Name = name;
    d.DayDown = dayBytes - dayBytes / 4;
    d.DayUp = dayBytes / 4;
    d.CycleCounted = cycleBytes;
    return d;
}

LiveDevices At(const QDate &day, std::vector<LiveDevice> devices, int hour = 12)
{
    LiveDevices l;
    l.UnixTime = double(QDateTime(day, QTime(hour, 0)).toSecsSinceEpoch());
    l.Interval = 5;
    l.Devices = std::move(devices);
    return l;
}

// A tick of a monthly allowance of `allowanceGb` whose cycle began on `cycleStart`.
TickResult AllowanceTick(const QDate &cycleStart, std::int64_t allowanceGb, const QDate &day = kDay)
{
    TickResult r;
    r.Now = ToDateTimeValue(QDateTime(day, QTime(12, 0)));
    AllowanceFigures f;
    f.CycleStart = ToDateTimeValue(QDateTime(cycleStart, QTime(0, 0)));
    f.CycleEnd = ToDateTimeValue(QDateTime(cycleStart.addMonths(1), QTime(0, 0)));
    f.Allowance = allowanceGb * GB;
    f.Used = 40 * GB;
    f.Left = f.Allowance - f.Used;
    r.Allowance = f;
    return r;
}

TickResult BucketTick()
{
    TickResult r;
    r.Now = ToDateTimeValue(QDateTime(kDay, QTime(12, 0)));
    r.FapMax = 100000000;
    r.ThrottleLimit = 60000000;
    r.FapBytes = 1000;
    return r;
}

AlertSettings Rules(int dayGb, int cyclePercent)
{
    AlertSettings s;
    s.DeviceDayGb = dayGb;
    s.DeviceCyclePercent = cyclePercent;
    return s;
}

std::vector<AlertKind> Kinds(const std::vector<Alert> &alerts)
{
    std::vector<AlertKind> out;
    for (const Alert &a : alerts) out.push_back(a.Kind);
    return out;
}

using K = std::vector<AlertKind>;

struct ThresholdCase {
    const char *name;
    std::int64_t dayBytes;
    std::int64_t cycleBytes;
    bool allowancePlan;
    K expected;
};

class DeviceThresholds : public ::testing::TestWithParam<ThresholdCase> {};

// 5 GB a day and 25 % of a 100 GB allowance: only more than the threshold fires.
TEST_P(DeviceThresholds, FireOnlyPastTheThreshold)
{
    const ThresholdCase &c = GetParam();
    AlertRules rules(Rules(5, 25));
    if (c.allowancePlan) rules.Evaluate(AllowanceTick(QDate(2027, 1, 1), 100));
    else rules.Evaluate(BucketTick());
    EXPECT_EQ(Kinds(rules.EvaluateDevices(At(kDay, {Device("02:11:22:33:44:01", c.dayBytes, c.cycleBytes)}))),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceThresholds,
    ::testing::Values(ThresholdCase{"DayBelow", 5 * GB - 1, 0, false, {}},
                      ThresholdCase{"DayAt", 5 * GB, 0, false, {}},
                      ThresholdCase{"DayAbove", 5 * GB + 4, 0, false, {AlertKind::DeviceDay}},
                      ThresholdCase{"CycleBelow", 0, 25 * GB - 1, true, {}},
                      ThresholdCase{"CycleAt", 0, 25 * GB, true, {}},
                      ThresholdCase{"CycleAbove", 0, 25 * GB + 1, true, {AlertKind::DeviceCycle}},
                      ThresholdCase{"BothDayFirst", 6 * GB, 30 * GB, true, {AlertKind::DeviceDay, AlertKind::DeviceCycle}},
                      // A bucket plan has no allowance to take a share of.
                      ThresholdCase{"CycleOnABucketPlan", 0, 90 * GB, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each device once a day (once a cycle), each again on the next day (in the next cycle).
TEST(DeviceAlerts, OncePerDeviceAndDayOrCycle)
{
    AlertRules rules(Rules(5, 25));
    rules.Evaluate(AllowanceTick(QDate(2027, 1, 1), 100));
    const LiveDevice laptop = Device("02:11:22:33:44:01", 6 * GB, 30 * GB);
    const LiveDevice phone = Device("2001:db8::7", 1 * GB, 1 * GB, "Phone");
    EXPECT_EQ(Kinds(rules.EvaluateDevices(At(kDay, {laptop, phone}))), (K{AlertKind::DeviceDay, AlertKind::DeviceCycle}));
    EXPECT_TRUE(rules.EvaluateDevices(At(kDay, {laptop, phone}, 18)).empty());

    // The phone passes both later the same day: its own alerts, the laptop's stay said.
    const LiveDevice busyPhone = Device("2001:db8::7", 7 * GB, 26 * GB, "Phone");
    const auto phoneAlerts = rules.EvaluateDevices(At(kDay, {laptop, busyPhone}, 20));
    ASSERT_EQ(Kinds(phoneAlerts), (K{AlertKind::DeviceDay, AlertKind::DeviceCycle}));
    EXPECT_EQ(phoneAlerts[0].Device->Name, QStringLiteral("Phone"));

    // The next day: the day's rule again, the cycle's not.
    EXPECT_EQ(Kinds(rules.EvaluateDevices(At(kDay.addDays(1), {laptop}, 9))), (K{AlertKind::DeviceDay}));
    // The next cycle: the cycle's rule again.
    rules.Evaluate(AllowanceTick(QDate(2027, 2, 1), 100, QDate(2027, 2, 1)));
    EXPECT_EQ(Kinds(rules.EvaluateDevices(At(QDate(2027, 2, 1), {laptop}, 10))),
              (K{AlertKind::DeviceDay, AlertKind::DeviceCycle}));
}

TEST(DeviceAlerts, UnattributedOtherAndRulesOffNeverFire)
{
    AlertRules rules(Rules(1, 1));
    rules.Evaluate(AllowanceTick(QDate(2027, 1, 1), 100));
    EXPECT_TRUE(rules.EvaluateDevices(At(kDay, {Device("unattributed", 90 * GB, 90 * GB),
                                               Device("other", 90 * GB, 90 * GB)}))
                    .empty());

    AlertRules off(Rules(0, 0));
    off.Evaluate(AllowanceTick(QDate(2027, 1, 1), 100));
    EXPECT_TRUE(off.EvaluateDevices(At(kDay, {Device("02:11:22:33:44:01", 90 * GB, 90 * GB)})).empty());
    EXPECT_FALSE(off.Memory().DeviceDay.isValid());

    // Before any tick the plan is not known: only the day's rule.
    AlertRules early(Rules(1, 1));
    EXPECT_EQ(Kinds(early.EvaluateDevices(At(kDay, {Device("02:11:22:33:44:01", 2 * GB, 90 * GB)}))),
              (K{AlertKind::DeviceDay}));
}

// Another threshold chosen starts the day afresh: the new figure is announced.
TEST(DeviceAlerts, ANewThresholdReArms)
{
    AlertRules rules(Rules(5, 0));
    const LiveDevices day = At(kDay, {Device("02:11:22:33:44:01", 12 * GB)});
    EXPECT_EQ(rules.EvaluateDevices(day).size(), 1u);
    rules.SetSettings(Rules(5, 0));
    EXPECT_TRUE(rules.EvaluateDevices(day).empty());
    rules.SetSettings(Rules(10, 0));
    EXPECT_EQ(rules.EvaluateDevices(day).size(), 1u);
}

// What the alert says, to people and to machines.
TEST(DeviceAlerts, AlertCarriesTheDevice)
{
    AlertRules rules(Rules(5, 25));
    rules.Evaluate(AllowanceTick(QDate(2027, 1, 1), 100));
    LiveDevice byAddress = Device("192.168.0.10", 0, 26 * GB, QString());
    const auto alerts = rules.EvaluateDevices(At(kDay, {Device("02:11:22:33:44:01", 5200000000), byAddress}));
    ASSERT_EQ(alerts.size(), 2u);

    const Alert &day = alerts[0];
    EXPECT_EQ(day.Title, QStringLiteral("Laptop used 5.20 GB today"));
    EXPECT_EQ(day.Body, QStringLiteral("More than 5 GB in a day: 3.90 GB downloaded, 1.30 GB uploaded"));
    const QJsonObject o = AlertToJson(day);
    EXPECT_EQ(o["kind"].toString(), QStringLiteral("device-day"));
    EXPECT_EQ(o["threshold"].toInt(), 5);
    EXPECT_EQ(QJsonDocument(o["device"].toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"bytes":5200000000,"mac":"02:11:22:33:44:01","name":"Laptop"})"));
    EXPECT_EQ(o["allowance"].toDouble(), 100.0 * GB); // the plan's figures as the latest tick left them
    EXPECT_EQ(o["time"].toString(), QStringLiteral("2027-01-04T12:00:00"));

    // A device without a name or MAC is called by its address; its MAC is null.
    const Alert &cycle = alerts[1];
    EXPECT_EQ(cycle.Title, QStringLiteral("192.168.0.10 used 26 % of the allowance"));
    const QJsonObject d = AlertToJson(cycle)["device"].toObject();
    EXPECT_TRUE(d["mac"].isNull());
    EXPECT_EQ(d["bytes"].toDouble(), 26.0 * GB);
    EXPECT_EQ(AlertToJson(cycle)["threshold"].toInt(), 25);

    // The command's environment; a variable of the program's own is not passed on for other alerts.
    QProcessEnvironment base;
    base.insert("TARNWICK_ALERT_DEVICE_NAME", "stale");
    const QProcessEnvironment env = AlertEnvironment(cycle, base);
    EXPECT_EQ(env.value("TARNWICK_ALERT_KIND"), QStringLiteral("device-cycle"));
    EXPECT_EQ(env.value("TARNWICK_ALERT_DEVICE_NAME"), QStringLiteral("192.168.0.10"));
    EXPECT_TRUE(env.contains("TARNWICK_ALERT_DEVICE_MAC"));
    EXPECT_EQ(env.value("TARNWICK_ALERT_DEVICE_MAC"), QString());
    EXPECT_EQ(env.value("TARNWICK_ALERT_DEVICE_BYTES"), QStringLiteral("26000000000"));
    EXPECT_EQ(env.value("TARNWICK_ALERT_THRESHOLD"), QStringLiteral("25"));
    EXPECT_FALSE(AlertEnvironment(SampleAlert(), base).contains("TARNWICK_ALERT_DEVICE_NAME"));
    EXPECT_FALSE(AlertToJson(SampleAlert()).contains("device"));
}

// A restart does not repeat what was announced today; the file keeps only the current day's
// and the current cycle's devices.
TEST(DeviceAlerts, RestartRemembersAndTheFileForgetsPastDays)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString d = dir.path() + '/';
    SaveAlertSettings(Rules(5, 25), d);
    const LiveDevice laptop = Device("02:11:22:33:44:01", 6 * GB, 30 * GB);
    const LiveDevice phone = Device("2001:db8::7", 6 * GB, 0, "Phone");
    auto raised = [&](const TickResult &tick, const LiveDevices &devices) {
        AlertCenter center(d);
        std::vector<AlertKind> kinds;
        center.AddSink([&](const Alert &a) { kinds.push_back(a.Kind); });
        center.OnTick(tick);
        center.OnDevices(devices);
        return kinds;
    };
    const TickResult january = AllowanceTick(QDate(2027, 1, 1), 100);
    EXPECT_EQ(raised(january, At(kDay, {laptop, phone})),
              (K{AlertKind::DeviceDay, AlertKind::DeviceDay, AlertKind::DeviceCycle}));
    EXPECT_TRUE(raised(january, At(kDay, {laptop, phone}, 13)).empty());
    EXPECT_EQ(raised(january, At(kDay.addDays(1), {laptop})), (K{AlertKind::DeviceDay}));

    const IniFile ini(d + "tarnwick.ini");
    EXPECT_EQ(ini.ReadString("Alerts", "DeviceDayAnnounced", "?"), QStringLiteral("2027-01-05 02:11:22:33:44:01"));
    EXPECT_EQ(ini.ReadString("Alerts", "DeviceCycleAnnounced", "?"), QStringLiteral("2027-01-01 02:11:22:33:44:01"));
    // MACs of the household: the file is its owner's alone from then on.
    EXPECT_EQ(QFile::permissions(d + "tarnwick.ini") & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions{});

    // A memory that a hand made too long is cut to the device table's bound.
    IniFile edit(d + "tarnwick.ini");
    QStringList many{"2027-01-05"};
    for (int i = 0; i < 3000; ++i) many << QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
    edit.WriteString("Alerts", "DeviceDayAnnounced", many.join(' '));
    const AlertMemory m = LoadAlertMemory(d);
    EXPECT_EQ(m.DeviceDay, QDate(2027, 1, 5));
    EXPECT_EQ(m.DeviceDayAnnounced.size(), 1025);
    EXPECT_EQ(m.DeviceDayAnnounced.last(), QStringLiteral("10.0.11.183"));
}

TEST(DeviceAlerts, SettingsKeysRoundTripAndBadValuesKeepTheDefault)
{
    QTemporaryDir dir;
    const QString d = dir.path() + '/';
    SaveAlertSettings(Rules(12, 40), d);
    const IniFile ini(d + "tarnwick.ini");
    EXPECT_EQ(ini.ReadString("Alerts", "devicedaygb", "?"), QStringLiteral("12"));
    EXPECT_EQ(ini.ReadString("Alerts", "devicecyclepercent", "?"), QStringLiteral("40"));
    EXPECT_EQ(LoadAlertSettings(d), Rules(12, 40));

    IniFile edit(d + "tarnwick.ini");
    edit.WriteString("Alerts", "devicedaygb", "lots");
    edit.WriteString("Alerts", "devicecyclepercent", "-3");
    EXPECT_EQ(LoadAlertSettings(d), Rules(0, 0));
}

// Stands in for the engine, whose signal the terminal hands to its alerts.
class DevicesSource : public QObject {
    Q_OBJECT
signals:
    void DevicesUpdated(const tarnwick::LiveDevices &devices);
};

// The terminal's alerts follow a devices signal and print a device's alert as any other.
TEST(DeviceAlerts, TerminalAlertsFollowTheDevicesSignal)
{
    QTemporaryDir dir;
    const QString d = dir.path() + '/';
    SaveAlertSettings(Rules(5, 0), d);
    const QString before = SettingsDirectory();
    SetSettingsDirectory(d);
    TickBus bus;
    QStringList lines;
    HeadlessAlerts alerts(bus, QString(), [&](const QString &line) { lines << line; }, false);
    SetSettingsDirectory(before);
    DevicesSource engine;
    alerts.ListenDevices(&engine, &DevicesSource::DevicesUpdated);
    emit engine.DevicesUpdated(At(kDay, {Device("02:11:22:33:44:01", 5200000000)}));
    EXPECT_EQ(lines, QStringList{"alert device-day: Laptop used 5.20 GB today: More than 5 GB in a day: 3.90 GB "
                                 "downloaded, 1.30 GB uploaded"});
}

} // namespace

#include "devicealerts_test.moc"
