// Per-device history end to end: a LAN-side capture of two days with five devices (a laptop and a
// phone whose IPv6 privacy addresses change, a television seen only by IPv4, the gateway itself,
// and a printer that only talks to the laptop) is replayed on the capture's clock into a folder,
// with the totals' and the devices' recorders listening to the tick as the program's are. Each
// device then holds exactly its own bytes per hour and per day, the devices' rows add up to the
// totals, a second replay into the same folder adds exactly, and `tarnwick devices` reports it.
#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/capture/Replay.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Ipv6Settings.h"
#include "monitor/devices/DeviceRecorder.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"
#include "support/DeviceFrames.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdlib>
#include <sys/stat.h>
#include <ctime>
#include <algorithm>
#include <map>

namespace tarnwick {
namespace {

using test::DeviceFrame;

constexpr std::int64_t kT0 = 1765756800; // 2025-12-15 00:00:00 UTC; the test runs with TZ=UTC
constexpr std::int64_t kMinute0 = kT0 / 60;

constexpr const char *kUpstream = "02:99:99:99:99:99"; // the provider's side of the gateway
constexpr const char *kGateway = "02:00:00:00:00:fe";
constexpr const char *kLaptop = "02:11:22:33:44:01";
constexpr const char *kPhone = "02:11:22:33:44:02";
constexpr const char *kTv = "02:11:22:33:44:03";
constexpr const char *kPrinter = "02:11:22:33:44:05";
constexpr const char *kRemote4 = "198.51.100.7";
constexpr const char *kRemote6 = "2001:db8:ffff::7";

// Minute m of the capture (from kT0), second 10.5: counted by the tick of that minute.
std::int64_t At(int minute, int part = 0) { return (kT0 + 60LL * minute + 10) * 1000000 + 500000 + part * 1000; }

struct Expected {
    // device key -> period start (local minute) -> down, up
    std::map<QString, std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>> Hours, Days;
    std::map<QString, QStringList> Addresses;
    void Add(const QString &key, int minute, std::int64_t down, std::int64_t up)
    {
        const std::int64_t m = kMinute0 + minute;
        for (const auto &[table, grain] : {std::pair{&Hours, HistoryGrain::Hour}, std::pair{&Days, HistoryGrain::Day}}) {
            auto &cell = (*table)[key][PeriodStart(m, grain)];
            cell.first += down;
            cell.second += up;
        }
    }
};

// The capture, and what each device must come to. Two days, a burst of frames every 7 minutes.
std::vector<DeviceFrame> Capture(Expected &e)
{
    std::vector<DeviceFrame> frames;
    const auto down = [&](const char *mac, const char *local, const char *remote, int minute, int part, std::uint32_t len,
                          const char *key) {
        frames.push_back({kGateway, mac, remote, local, len, At(minute, part)});
        if (key) e.Add(QString::fromLatin1(key), minute, len, 0);
    };
    const auto up = [&](const char *mac, const char *local, const char *remote, int minute, int part, std::uint32_t len,
                        const char *key) {
        frames.push_back({mac, kGateway, local, remote, len, At(minute, part)});
        if (key) e.Add(QString::fromLatin1(key), minute, 0, len);
    };
    for (int minute = 0; minute < 2 * 1440; minute += 7) {
        const int hour = minute / 60;
        // Privacy addresses: a new one every six hours.
        const QByteArray laptop6 = QStringLiteral("2001:db8:17:a05::1:%1").arg(hour / 6 + 1, 0, 16).toLatin1();
        const QByteArray phone6 = QStringLiteral("2001:db8:17:a05::2:%1").arg(hour / 6 + 1, 0, 16).toLatin1();
        const std::uint32_t n = std::uint32_t(minute % 13);
        down(kLaptop, "192.168.0.10", kRemote4, minute, 0, 1400 + n, kLaptop);
        up(kLaptop, "192.168.0.10", kRemote4, minute, 1, 80 + n, kLaptop);
        down(kLaptop, laptop6.constData(), kRemote6, minute, 2, 1300 + n, kLaptop);
        up(kLaptop, laptop6.constData(), kRemote6, minute, 3, 90, kLaptop);
        down(kPhone, phone6.constData(), kRemote6, minute, 4, 900 + 3 * n, kPhone);
        up(kPhone, phone6.constData(), kRemote6, minute, 5, 70, kPhone);
        if (minute % 3 == 0) down(kPhone, "192.168.0.11", kRemote4, minute, 6, 600, kPhone);
        if (hour % 24 >= 18 && hour % 24 < 23) { // the television streams in the evening
            for (int i = 0; i < 4; ++i) down(kTv, "192.168.0.12", kRemote4, minute, 7 + i, 1514, kTv);
            up(kTv, "192.168.0.12", kRemote4, minute, 11, 66, kTv);
        }
        // The gateway's own traffic (its LAN address to the outside), upstream MAC on the other side.
        if (minute % 5 == 0) {
            frames.push_back({kGateway, kUpstream, "192.168.0.1", kRemote4, 300, At(minute, 12)});
            e.Add(QStringLiteral("unattributed"), minute, 0, 300);
            frames.push_back({kUpstream, kGateway, kRemote4, "192.168.0.1", 500, At(minute, 13)});
            e.Add(QStringLiteral("unattributed"), minute, 500, 0);
        }
        // The laptop prints: LAN to LAN, counted by no one.
        if (minute % 11 == 0) {
            frames.push_back({kLaptop, kPrinter, "192.168.0.10", "192.168.0.20", 1514, At(minute, 14)});
            frames.push_back({kPrinter, kLaptop, "2001:db8:17:a05::20", laptop6.constData(), 200, At(minute, 15)});
        }
    }
    e.Addresses[QString::fromLatin1(kTv)] = {QStringLiteral("192.168.0.12")};
    return frames;
}

// One replay of the file into `folder`, as the terminal program runs a fast replay: the model
// ticks on the capture's clock, the totals' and the devices' recorders listen.
void Replay(const QString &file, const QString &folder)
{
    MonitorState state;
    state.UseAll192 = true;
    SetIpv6Choices(state, true, false);
    SetIpv6LocalPrefixes(state, {QStringLiteral("2001:db8:17:a05::/64")});
    DeviceTable table;
    table.SetOwnMacs({*DeviceKey::Parse(QString::fromLatin1(kGateway))});
    TickBus bus;
    HistorySettings settings;
    auto history = std::make_unique<HistoryRecorder>(folder, settings, nullptr, [](const QString &t) { ADD_FAILURE() << t.toStdString(); });
    auto devices = std::make_unique<DeviceRecorder>(state, table, folder, settings, nullptr,
                                                    [](const QString &t) { ADD_FAILURE() << t.toStdString(); });
    history->Listen(&bus);
    devices->Listen(&bus);
    const ReplayOutcome outcome = ReplayOnCaptureClock(
        file, state,
        [&](int, double unixSeconds) {
            TickResult r = FapTick(state, ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds * 1000.0))));
            r.UnixTime = unixSeconds;
            bus.Publish(r);
            return true;
        },
        {}, &table);
    ASSERT_TRUE(outcome.Ok) << outcome.Error.toStdString();
    devices.reset(); // each books the minute in progress and writes it
    history.reset();
}

// The file's permission bits.
unsigned Mode(const QString &path)
{
    struct stat st {};
    if (::stat(path.toLocal8Bit().constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class DeviceReplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("TZ", "UTC");
        ::tzset();
        static int argc = 1;
        static char name[] = "devicereplay_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QString Db() const { return dir.filePath(QStringLiteral("tarnwick-history.db")); }
};

// Each device's figures of every hour and every day, as the store reports them.
using PerPeriod = std::map<QString, std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>>;
PerPeriod Stored(DeviceStore &store, HistoryStore &totals, HistoryGrain grain, std::int64_t from, std::int64_t to,
                 std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> &totalRows)
{
    PerPeriod out;
    for (std::int64_t p = from; p < to; p = NextPeriodStart(p, grain)) {
        for (const DeviceUsage &u : store.Usage(p, NextPeriodStart(p, grain))) out[u.Key][p] = {u.Down, u.Up};
        for (const HistoryRow &r : totals.Query(p, NextPeriodStart(p, grain), grain)) totalRows[r.Start] = {r.Down, r.Up};
    }
    return out;
}

PerPeriod Scaled(PerPeriod p, int times)
{
    for (auto &[key, periods] : p)
        for (auto &[start, amounts] : periods) amounts = {amounts.first * times, amounts.second * times};
    return p;
}

TEST_F(DeviceReplayTest, EachDeviceGetsItsOwnBytesAndTheRowsAddUpToTheTotals)
{
    Expected expected;
    const std::vector<DeviceFrame> frames = Capture(expected);
    const QString file = dir.filePath(QStringLiteral("lan.pcap"));
    test::WriteDevicePcap(file, frames);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        Replay(file, dir.path());
        EXPECT_EQ(Mode(Db()), 0600);
        DeviceStore store(Db(), false);
        ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
        HistoryStore totals(Db(), false);
        ASSERT_TRUE(totals.Ok());
        for (const auto &[grain, want] : {std::pair{HistoryGrain::Hour, &expected.Hours}, std::pair{HistoryGrain::Day, &expected.Days}}) {
            SCOPED_TRACE(GrainName(grain).toStdString());
            std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> totalRows;
            const PerPeriod got = Stored(store, totals, grain, kMinute0, kMinute0 + 2 * 1440, totalRows);
            EXPECT_EQ(got, Scaled(*want, run));
            // The devices' rows of each period add up to its totals.
            std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> sums;
            for (const auto &[key, periods] : got)
                for (const auto &[start, amounts] : periods) {
                    sums[start].first += amounts.first;
                    sums[start].second += amounts.second;
                }
            for (auto it = totalRows.begin(); it != totalRows.end();)
                it = it->second == std::pair<std::int64_t, std::int64_t>{0, 0} ? totalRows.erase(it) : std::next(it);
            EXPECT_EQ(sums, totalRows);
        }
        // The whole history: the devices' addresses as they were seen, privacy addresses included.
        std::map<QString, QStringList> addresses;
        for (const DeviceUsage &u : store.Usage(std::nullopt, std::nullopt)) addresses[u.Key] = u.Addresses;
        EXPECT_EQ(addresses.at(QString::fromLatin1(kTv)), QStringList{QStringLiteral("192.168.0.12")});
        EXPECT_EQ(addresses.at(QString::fromLatin1(kLaptop)).size(), 9); // 192.168.0.10 and 8 privacy addresses
        EXPECT_TRUE(addresses.at(QString::fromLatin1(kPhone)).contains(QStringLiteral("2001:db8:17:a05::2:8")));
        EXPECT_FALSE(addresses.count(QString::fromLatin1(kPrinter)));
    }
}

// The terminal command reads the folder: by counted bytes, names from [Devices] and from a
// dnsmasq leases file, the MAC where nothing names a device, and the unattributed rest; --forget
// removes a device, whose bytes then count as unattributed.
TEST_F(DeviceReplayTest, TheDevicesCommandReportsAndForgets)
{
    Expected expected;
    const QString file = dir.filePath(QStringLiteral("lan.pcap"));
    test::WriteDevicePcap(file, Capture(expected));
    Replay(file, dir.path());
    {
        QFile leases(dir.filePath(QStringLiteral("dnsmasq.leases")));
        ASSERT_TRUE(leases.open(QIODevice::WriteOnly));
        leases.write("1765800000 02:11:22:33:44:02 192.168.0.11 phone-of-ann 01:02:11:22:33:44:02\n"
                     "1765800000 02:11:22:33:44:03 192.168.0.12 * *\n");
    }
    // The settings: the names, and the plan the bytes are counted against.
    const auto settings = [&](const QString &plan) {
        QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(QStringLiteral("[Devices]\n02-11-22-33-44-01=Laptop\ndnsmasqleases=%1\nreversedns=0\noui=%2\n%3")
                      .arg(dir.filePath(QStringLiteral("dnsmasq.leases")), dir.filePath(QStringLiteral("no-oui.txt")), plan)
                      .toUtf8());
    };
    const auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), QStringList{QStringLiteral("devices"), QStringLiteral("--settings"), dir.path()} + args);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    };
    std::map<QString, std::int64_t> traffic; // whole history, per device: down + up
    for (const auto &[key, days] : expected.Days)
        for (const auto &[start, amounts] : days) traffic[key] += amounts.first + amounts.second;

    // What counts, by plan: a bucket fills with the downloads; an allowance counts the uploads
    // when they do, and nothing in its free hours (here the television's evening).
    struct PlanCase {
        const char *name, *section;
        bool uploads;
        int freeFrom, freeTo; // hours of the day; equal: none
    };
    const PlanCase plans[] = {
        {"bucket", "", false, 0, 0},
        {"allowance", "[Allowance]\nkind=allowance\nallowance=100\n", true, 0, 0},
        {"free evenings", "[Allowance]\nkind=allowance\nallowance=100\nfreehours=18:00-23:00\n", true, 18, 23},
        {"downloads only", "[Allowance]\nkind=allowance\nallowance=100\nuploads=0\n", false, 0, 0},
    };
    for (const PlanCase &plan : plans) {
        SCOPED_TRACE(plan.name);
        settings(QString::fromLatin1(plan.section));
        std::map<QString, std::int64_t> counted;
        for (const auto &[key, hours] : expected.Hours)
            for (const auto &[start, amounts] : hours) {
                const int hour = int(start / 60 % 24);
                if (hour >= plan.freeFrom && hour < plan.freeTo) continue;
                counted[key] += amounts.first + (plan.uploads ? amounts.second : 0);
            }
        std::int64_t total = 0;
        for (const auto &[key, c] : counted) total += c;

        const QJsonObject o = QJsonDocument::fromJson(run({QStringLiteral("--format"), QStringLiteral("json")})).object();
        EXPECT_TRUE(o.value("from").isNull());
        const QJsonArray devices = o.value("devices").toArray();
        ASSERT_EQ(devices.size(), 3);
        // By counted bytes, the most first.
        std::vector<std::pair<QString, QString>> order = {{QString::fromLatin1(kLaptop), QStringLiteral("Laptop")},
                                                          {QString::fromLatin1(kPhone), QStringLiteral("phone-of-ann")},
                                                          {QString::fromLatin1(kTv), QString::fromLatin1(kTv)}};
        std::sort(order.begin(), order.end(), [&](const auto &a, const auto &b) { return counted[a.first] > counted[b.first]; });
        std::int64_t sum = 0;
        for (int i = 0; i < 3; ++i) {
            const QJsonObject d = devices[i].toObject();
            const QString key = order[std::size_t(i)].first;
            SCOPED_TRACE(key.toStdString());
            EXPECT_EQ(d.value("mac").toString().toStdString(), key.toStdString());
            EXPECT_EQ(d.value("name").toString().toStdString(), order[std::size_t(i)].second.toStdString());
            EXPECT_EQ(std::int64_t(d.value("counted_bytes").toDouble()), counted[key]);
            EXPECT_EQ(std::int64_t(d.value("downloaded_bytes").toDouble() + d.value("uploaded_bytes").toDouble()), traffic.at(key));
            EXPECT_DOUBLE_EQ(d.value("share").toDouble(), double(counted[key]) / double(total));
            if (key == QString::fromLatin1(kTv)) {
                EXPECT_EQ(d.value("addresses").toArray(), QJsonArray{QStringLiteral("192.168.0.12")});
            }
            sum += counted[key];
        }
        const QJsonObject rest = o.value("unattributed").toObject();
        EXPECT_EQ(std::int64_t(rest.value("counted_bytes").toDouble()), counted[QStringLiteral("unattributed")]);
        EXPECT_EQ(sum + std::int64_t(rest.value("counted_bytes").toDouble()), total);
    }
    // The rest under a bucket.
    settings(QString());
    std::map<QString, std::int64_t> downloads;
    for (const auto &[key, days] : expected.Days)
        for (const auto &[start, amounts] : days) downloads[key] += amounts.first;

    // A day's span.
    const QJsonObject day = QJsonDocument::fromJson(run({QStringLiteral("--from"), QStringLiteral("2025-12-16"), QStringLiteral("--to"),
                                                         QStringLiteral("2025-12-16"), QStringLiteral("--format"), QStringLiteral("json")}))
                                .object();
    EXPECT_EQ(day.value("from").toString(), QStringLiteral("2025-12-16 00:00"));
    const auto &tvDay = expected.Days.at(QString::fromLatin1(kTv)).at(kMinute0 + 1440);
    bool found = false;
    for (const QJsonValue v : day.value("devices").toArray())
        if (v.toObject().value("mac").toString() == QString::fromLatin1(kTv)) {
            found = true;
            EXPECT_EQ(std::int64_t(v.toObject().value("counted_bytes").toDouble()), tvDay.first);
        }
    EXPECT_TRUE(found);

    EXPECT_EQ(run({QStringLiteral("--forget"), QStringLiteral("02:11:22:33:44:03")}).trimmed().endsWith("row(s) removed"), true);
    const QJsonObject after = QJsonDocument::fromJson(run({QStringLiteral("--format"), QStringLiteral("json")})).object();
    EXPECT_EQ(after.value("devices").toArray().size(), 2);
    EXPECT_EQ(std::int64_t(after.value("unattributed").toObject().value("counted_bytes").toDouble()),
              downloads.at(QStringLiteral("unattributed")) + downloads.at(QString::fromLatin1(kTv)));
    // Gone from the file, not only from the report.
    const QByteArray raw = [&] {
        QFile f(Db());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    EXPECT_FALSE(raw.contains("02:11:22:33:44:03"));
}

// A history file of the first version (totals only) gains the device tables when it is opened
// for writing, and keeps every row it had.
TEST_F(DeviceReplayTest, AnOlderHistoryFileIsBroughtUpToDateWithoutLoss)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v1"));
        db.setDatabaseName(Db());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        for (const char *table : {"minute", "hour", "day"})
            ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE %1 (t INTEGER PRIMARY KEY, seconds INTEGER NOT NULL, "
                                              "minutes INTEGER NOT NULL, down INTEGER NOT NULL, up INTEGER NOT NULL, "
                                              "bucket INTEGER NOT NULL, fill INTEGER NOT NULL, peak INTEGER NOT NULL, "
                                              "max INTEGER NOT NULL, throttle INTEGER NOT NULL, throttled INTEGER NOT NULL, "
                                              "cutoff INTEGER NOT NULL, offpeak INTEGER NOT NULL, "
                                              "throttled_minutes INTEGER NOT NULL, cutoff_minutes INTEGER NOT NULL, "
                                              "offpeak_minutes INTEGER NOT NULL, last INTEGER NOT NULL)")
                                   .arg(QLatin1String(table))));
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA application_id=%1").arg(0x54524E48)));
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version=1")));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("v1"));
    // The rows as version 1 wrote them: through the store's own writer, before the device tables exist
    // (the writer touches only the totals' tables).
    std::vector<HistoryRow> minutes;
    for (int m = 0; m < 3 * 1440; m += 45) {
        HistoryRow r;
        r.Start = r.Last = kMinute0 + m;
        r.Down = 1000 + m;
        r.Up = 10 + m % 7;
        r.Seconds = 60;
        minutes.push_back(r);
    }
    std::vector<HistoryRow> before[3];
    {
        // Read-only first: a reader leaves the file as it is.
        HistoryStore reader(Db(), false);
        ASSERT_TRUE(reader.Ok()) << reader.Error().toStdString();
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("v1rows"));
        db.setDatabaseName(Db());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const HistoryRow &r : minutes)
            for (const char *table : {"minute", "hour", "day"}) {
                const std::int64_t t = QLatin1String(table) == QLatin1String("minute") ? r.Start
                                       : QLatin1String(table) == QLatin1String("hour") ? PeriodStart(r.Start, HistoryGrain::Hour)
                                                                                       : PeriodStart(r.Start, HistoryGrain::Day);
                ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO %1 VALUES (%2, 60, 1, %3, %4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, %5) "
                                                  "ON CONFLICT (t) DO UPDATE SET down = down + excluded.down, up = up + excluded.up, "
                                                  "seconds = seconds + 60, minutes = minutes + 1")
                                       .arg(QLatin1String(table))
                                       .arg(t)
                                       .arg(r.Down)
                                       .arg(r.Up)
                                       .arg(r.Start)));
            }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("v1rows"));
    {
        HistoryStore reader(Db(), false);
        ASSERT_TRUE(reader.Ok());
        before[0] = reader.Query(std::nullopt, std::nullopt, HistoryGrain::Minute);
        before[1] = reader.Query(std::nullopt, std::nullopt, HistoryGrain::Hour);
        before[2] = reader.Query(std::nullopt, std::nullopt, HistoryGrain::Day);
        ASSERT_EQ(before[0].size(), minutes.size());
        DeviceStore devices(Db(), false); // an older file read as it is: no device rows, no failure
        ASSERT_TRUE(devices.Ok()) << devices.Error().toStdString();
        EXPECT_TRUE(devices.Usage(std::nullopt, std::nullopt).empty());
    }
    {
        DeviceStore writer(Db(), true);
        ASSERT_TRUE(writer.Ok()) << writer.Error().toStdString();
        ASSERT_TRUE(writer.Write({{QStringLiteral("02:11:22:33:44:01"), kMinute0 + 5, 700, 7}}, {}));
    }
    HistoryStore after(Db(), false);
    ASSERT_TRUE(after.Ok()) << after.Error().toStdString();
    EXPECT_EQ(after.Query(std::nullopt, std::nullopt, HistoryGrain::Minute), before[0]);
    EXPECT_EQ(after.Query(std::nullopt, std::nullopt, HistoryGrain::Hour), before[1]);
    EXPECT_EQ(after.Query(std::nullopt, std::nullopt, HistoryGrain::Day), before[2]);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(Db());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA user_version")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 2);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    DeviceStore devices(Db(), false);
    const auto usage = devices.Usage(std::nullopt, std::nullopt);
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].Down, 700);
    EXPECT_EQ(Mode(Db()), 0600);
}

} // namespace
} // namespace tarnwick
