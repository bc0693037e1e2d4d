// The recorder between the tick and the store: minutes from the ticks' figures, a restart in the
// middle of a minute, and databases it cannot use (reported once, never touched, counting goes on).
#include "monitor/capture/SniffThread.h"
#include "monitor/history/HistoryRecorder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <pcap/pcap.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>

namespace tarnwick {
namespace {

class HistoryRecorderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "historyrecorder_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QStringList messages;
    std::unique_ptr<HistoryRecorder> Recorder(const QString &folder = QString())
    {
        return std::make_unique<HistoryRecorder>(folder.isEmpty() ? dir.path() : folder, HistorySettings{}, nullptr,
                                                 [this](const QString &text) { messages << text; });
    }
};

const double kNoon = 46372.5; // 2026-12-16 12:00:00

TickResult Tick(int second, std::int32_t down, bool throttled, bool offPeak)
{
    TickResult r;
    r.Now = kNoon + second / 86400.0;
    r.TickDownBytes = down;
    r.TickFapBytes = down;
    r.TickUpBytes = 10;
    r.FapBytes = 1000 + second;
    r.FapMax = 96888422;
    r.ThrottleLimit = 64592281;
    r.Throttled = throttled;
    r.OffPeak = offPeak;
    return r;
}

TEST_F(HistoryRecorderTest, RestartInTheMiddleOfAMinuteAddsToTheSameMinute)
{
    // The first run stops at 12:00:29, the second goes on from 12:00:30 to 12:01:05.
    {
        auto first = Recorder();
        for (int s = 0; s < 30; ++s) first->Add(Tick(s, 100, s < 10, true));
    }
    {
        auto second = Recorder();
        for (int s = 30; s < 66; ++s) second->Add(Tick(s, 1000, s == 40, s < 35));
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    HistoryStore store(HistoryDatabasePath(dir.path()), false);
    const std::int64_t noon = MinuteOfDateTime(kNoon);
    const auto minutes = store.Query(noon, noon + 2, HistoryGrain::Minute);
    ASSERT_EQ(minutes.size(), 2u);
    const HistoryRow &m = minutes[0];
    EXPECT_EQ(m.Seconds, 60);
    EXPECT_EQ(m.Down, 30 * 100 + 30 * 1000);
    EXPECT_EQ(m.Bucket, m.Down);
    EXPECT_EQ(m.Up, 600);
    EXPECT_EQ(m.ThrottledSeconds, 11);
    EXPECT_EQ(m.OffPeakSeconds, 35);
    EXPECT_EQ(m.OffPeakMinutes, 1);
    EXPECT_EQ(m.Fill, 1000 + 59);
    EXPECT_EQ(m.Peak, 1000 + 59);
    EXPECT_EQ(minutes[1].Seconds, 6); // the unfinished minute is written at the end of the run

    const auto hours = store.Query(noon, noon + 60, HistoryGrain::Hour);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].Minutes, 2);          // 12:00 once, although written in two parts
    EXPECT_EQ(hours[0].ThrottledMinutes, 1);
    EXPECT_EQ(hours[0].OffPeakMinutes, 1);
    EXPECT_EQ(hours[0].Seconds, 66);
    EXPECT_EQ(hours[0].Fill, 1000 + 65);
}

// Lets file modes bind this thread (and the threads it starts) even as root, as they bind a user.
class WithoutDacOverride {
public:
    WithoutDacOverride()
    {
        if (geteuid() != 0) return;
        if (syscall(SYS_capget, &header_, data_) != 0) return;
        saved_[0] = data_[0];
        saved_[1] = data_[1];
        data_[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        active_ = syscall(SYS_capset, &header_, data_) == 0;
    }
    ~WithoutDacOverride()
    {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    bool Works() const { return geteuid() != 0 || active_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2]{}, saved_[2]{};
    bool active_ = false;
};

TEST_F(HistoryRecorderTest, UnusableDatabaseIsReportedOnceAndLeftAsItIs)
{
    struct Case {
        const char *name;
        std::function<void(const QString &db)> prepare;
        const char *says;
    };
    const Case cases[] = {
        {"random bytes",
         [](const QString &db) {
             std::mt19937 random(7);
             QByteArray bytes(8192, '\0');
             for (char &c : bytes) c = static_cast<char>(random());
             QFile f(db);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write(bytes);
         },
         "damaged"},
        {"another program's database",
         [](const QString &db) {
             auto other = QSqlDatabase::addDatabase("QSQLITE", "other");
             other.setDatabaseName(db);
             ASSERT_TRUE(other.open());
             QSqlQuery(other).exec("CREATE TABLE notes (text TEXT)");
             other.close();
             other = QSqlDatabase();
             QSqlDatabase::removeDatabase("other");
         },
         "not a Tarnwick usage history"},
        {"read-only file",
         [this](const QString &db) {
             { Recorder(QFileInfo(db).path())->Add(Tick(0, 1, false, false)); }
             ASSERT_TRUE(QFile::setPermissions(db, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
         },
         "cannot be written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = dir.filePath(QString::fromUtf8(c.name).replace(' ', '-'));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString db = HistoryDatabasePath(folder);
        c.prepare(db);
        messages.clear();
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();

        WithoutDacOverride modesBind;
        if (!modesBind.Works()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE for the read-only case";
        {
            auto recorder = Recorder(folder);
            EXPECT_FALSE(recorder->Recording());
            for (int s = 0; s < 300; ++s) recorder->Add(Tick(s, 100, false, false)); // five minutes go by
        }
        ASSERT_EQ(messages.size(), 1) << messages.join('\n').toStdString();
        EXPECT_TRUE(messages[0].contains(c.says)) << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains(db)) << messages[0].toStdString();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before);
        file.close();
        QFile::setPermissions(db, QFile::ReadOwner | QFile::WriteOwner);
    }
}

TEST_F(HistoryRecorderTest, SecondCopyOnTheSameFolderRecordsNothing)
{
    auto first = Recorder();
    auto second = Recorder();
    EXPECT_TRUE(first->Recording());
    EXPECT_FALSE(second->Recording());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("in use by another copy")) << messages[0].toStdString();
    for (int s = 0; s < 120; ++s) {
        first->Add(Tick(s, 5, false, false));
        second->Add(Tick(s, 7, false, false));
    }
    first->WaitWritten();
    HistoryStore store(HistoryDatabasePath(dir.path()), false);
    const HistoryRow total = SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute));
    EXPECT_EQ(total.Down, 60 * 5); // the first minute is finished; the second is still in progress
    EXPECT_EQ(messages.size(), 1);
}

TEST(HistorySettingsTest, SectionOfItsOwnWithDefaults)
{
    QTemporaryDir dir;
    struct Case {
        const char *ini;
        bool enabled;
        int minuteDays, hourDays;
    };
    const Case cases[] = {
        {"[System]\nfapbytes=5\n", true, 14, 730},
        {"[History]\nenabled=0\nminutedays=30\nhourdays=3650\n", false, 30, 3650},
        {"[history]\nMinuteDays=0\nhourdays=x\n", true, 14, 730},
        {"[History]\nenabled=no\nminutedays=-5\n", false, 14, 730},
        {"[History]\nenabled=off\n", false, 14, 730},
        {"[History]\nenabled=abc\n", true, 14, 730},
    };
    for (const Case &c : cases) {
        QFile f(dir.filePath("tarnwick.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.ini);
        f.close();
        const HistorySettings s = ReadHistorySettings(dir.path());
        EXPECT_EQ(s.Enabled, c.enabled) << c.ini;
        EXPECT_EQ(s.Retention.MinuteDays, c.minuteDays) << c.ini;
        EXPECT_EQ(s.Retention.HourDays, c.hourDays) << c.ini;
    }
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// The bucket column: download bytes count towards the bucket only until it is full.
TEST(BucketBytes, OnlyWhatRaisedTheFill)
{
    struct Case {
        std::int32_t fill, max;
        std::vector<std::uint32_t> frames;
        std::int32_t down, bucket;
    };
    const Case cases[] = {
        {0, 100000, {1500, 1500}, 3000, 3000},
        {99000, 100000, {600, 600, 600}, 1800, 1000}, // the last 800 bytes meet a full bucket
        {100000, 100000, {1500}, 1500, 0},
        {120000, 100000, {10}, 10, 0},                // a lowered limit: the download only clamps
    };
    for (const Case &c : cases) {
        MonitorState s;
        s.SetLanIps({"10.0.0.5"});
        s.FapBytes = c.fill;
        s.FapMax = s.FapMaxOnPeak = c.max;
        s.FapRecharge = 0;
        CaptureContext context;
        context.State = &s;
        for (std::uint32_t len : c.frames) {
            unsigned char bytes[34] = {};
            bytes[12] = 0x08;
            const unsigned char remote[4] = {203, 0, 113, 9}, local[4] = {10, 0, 0, 5};
            std::copy_n(remote, 4, bytes + 26);
            std::copy_n(local, 4, bytes + 30);
            pcap_pkthdr h{};
            h.caplen = sizeof bytes;
            h.len = len;
            PacketHandler(reinterpret_cast<unsigned char *>(&context), &h, bytes);
        }
        const TickResult r = FapTick(s, 46372.5);
        EXPECT_EQ(r.TickDownBytes, c.down) << c.fill;
        EXPECT_EQ(r.TickFapBytes, c.bucket) << c.fill;
    }
}

} // namespace
} // namespace tarnwick

namespace tarnwick {
namespace {

// A fast replay passes over the seconds in which nothing changes; they still belong to their minutes.
TEST(PassedOverTicks, CountAsTheRestingTicksTheyStandFor)
{
    const double noon = 46372.5 + 0.5 / 86400; // 12:00:00.5
    auto tick = [&](int second, std::int32_t down, bool throttled) {
        TickResult r;
        r.Now = noon + second / 86400.0;
        r.TickDownBytes = down;
        r.FapBytes = 70000000 - second;
        r.ThrottleLimit = 64592281;
        r.Throttled = throttled;
        return r;
    };
    for (bool rest : {true, false}) {
        MinuteAccumulator m;
        std::vector<HistoryRow> done;
        m.Add(tick(0, 500, true), rest, done);
        m.Add(tick(190, 700, false), rest, done); // 12:03:10.5, after 189 seconds passed over
        const auto partial = m.Take();
        ASSERT_TRUE(partial);
        std::vector<int> seconds, throttled;
        for (const HistoryRow &r : done) {
            seconds.push_back(r.Seconds);
            throttled.push_back(r.ThrottledSeconds);
        }
        if (rest) {
            EXPECT_EQ(seconds, (std::vector<int>{60, 60, 60}));
            EXPECT_EQ(throttled, (std::vector<int>{60, 60, 60})); // as the tick before them
            EXPECT_EQ(partial->Seconds, 11);
            EXPECT_EQ(done[2].Fill, 70000000); // the model at rest kept its fill
        } else {
            EXPECT_EQ(seconds, (std::vector<int>{1}));
            EXPECT_EQ(partial->Seconds, 1);
        }
        EXPECT_EQ(done[0].Down, 500);
        EXPECT_EQ(partial->Down, 700);
        EXPECT_EQ(partial->Start - done[0].Start, 3);
    }
}

} // namespace
} // namespace tarnwick
