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
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <pcap/pcap.h>

#include "monitor/core/Formats.h"
#include "monitor/core/Notices.h"
#include "support/WithoutDacOverride.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QThread>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include <random>

namespace tarnwick {
namespace {

// gtest builds a fresh fixture for each test, so the folder and the message list start empty. The
// recorders hold a callback into this object and are locals of the tests, so they are gone before
// it is.
class HistoryRecorderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for as long as it lives, and it
        // outlives this function, so they have to be static.
        static int argc = 1;
        static char name[] = "historyrecorder_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QStringList messages;
    // An empty folder stands for the fixture's own one. Two calls without an argument therefore
    // give two recorders on the same database, which the restart and second-copy tests rely on.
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
    r.Frames.TickDownBytes = down;
    r.Frames.TickFapBytes = down;
    r.Frames.TickUpBytes = 10;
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
        // The block ends the first recorder before the second is made: its end writes the half
        // minute, and a second recorder would be refused while the first still holds the folder.
        auto first = Recorder();
        for (int s = 0; s < 30; ++s) first->Add(Tick(s, 100, s < 10, true));
    }
    {
        auto second = Recorder();
        // Adds one throttled second (40) and five off-peak ones (30 to 34) to the 10 and 30 of the
        // first run, hence the 11 and 35 expected below.
        for (int s = 30; s < 66; ++s) second->Add(Tick(s, 1000, s == 40, s < 35));
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();

    HistoryStore store(HistoryDatabasePath(dir.path()), false);
    const std::int64_t noon = MinuteOfDateTime(kNoon);
    const auto minutes = store.Query(noon, noon + 2, HistoryGrain::Minute);
    ASSERT_EQ(minutes.size(), 2u);
    const HistoryRow &m = minutes[0];
    EXPECT_EQ(m.Seconds, 60);
    // 3000 bytes from the first run and 30000 from the second. A second run that replaced the row
    // instead of adding to it would leave 30000.
    EXPECT_EQ(m.Down, 30 * 100 + 30 * 1000);
    EXPECT_EQ(m.Bucket, m.Down);
    EXPECT_EQ(m.Up, 600);
    EXPECT_EQ(m.ThrottledSeconds, 11);
    EXPECT_EQ(m.OffPeakSeconds, 35);
    EXPECT_EQ(m.OffPeakMinutes, 1);
    // Fill is the value at the last tick of the minute and Peak the highest one. They agree here
    // because Tick's fill only rises.
    EXPECT_EQ(m.Fill, 1000 + 59);
    EXPECT_EQ(m.Peak, 1000 + 59);
    EXPECT_EQ(minutes[1].Seconds, 6); // the unfinished minute is written at the end of the run

    const auto hours = store.Query(noon, noon + 60, HistoryGrain::Hour);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].Minutes, 2);          // 12:00 once, although written in two parts
    // Eleven throttled seconds out of sixty are enough for 12:00 to count as a throttled minute;
    // 12:01 had none.
    EXPECT_EQ(hours[0].ThrottledMinutes, 1);
    EXPECT_EQ(hours[0].OffPeakMinutes, 1);
    // 60 seconds of 12:00 and the 6 of the unfinished 12:01. The hour's fill is that of the last
    // tick, second 65.
    EXPECT_EQ(hours[0].Seconds, 66);
    EXPECT_EQ(hours[0].Fill, 1000 + 65);
}

TEST_F(HistoryRecorderTest, UnusableDatabaseIsReportedOnceAndLeftAsItIs)
{
    struct Case {
        const char *name;
        // Brings the file at db into its unusable state before the recorder under test sees it;
        // says is a piece of the message expected for that state.
        std::function<void(const QString &db)> prepare;
        const char *says;
    };
    const Case cases[] = {
        {"random bytes",
         [](const QString &db) {
             // A fixed seed gives the same bytes on every run, so a failure can be repeated.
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
             // The handle has to let go of the connection first; Qt warns that a connection is
             // still in use if it is removed while a QSqlDatabase refers to it.
             other = QSqlDatabase();
             QSqlDatabase::removeDatabase("other");
         },
         "not a Tarnwick usage history"},
        {"read-only file",
         [this](const QString &db) {
             { Recorder(QFileInfo(db).path())->Add(Tick(0, 1, false, false)); }
             // The file was made by a real recorder, whose end wrote its one tick, so it is a
             // valid history and its mode is the one thing wrong with it. The mode can change only
             // after that write.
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
        // Preparing the read-only case runs a recorder that reports into the same list, and the
        // case before left its message there. Both must go before counting.
        messages.clear();
        QFile file(db);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Taken after the preparation and before the recorder opens the file, so that the
        // comparison at the end shows what the recorder itself did to it.
        const QByteArray before = file.readAll();
        file.close();

        // A process with CAP_DAC_OVERRIDE, as root usually has, may write to a file whatever its
        // mode says, and the read-only case would then find a writable database. The object stays
        // in scope while the recorder runs.
        WithoutDacOverride modesBind;
        if (!modesBind.Works()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE for the read-only case";
        {
            auto recorder = Recorder(folder);
            EXPECT_FALSE(recorder->Recording());
            // Minutes are completed here with no store to take them. Add has to accept them
            // quietly, since a report for each would break the count of one message below.
            for (int s = 0; s < 300; ++s) recorder->Add(Tick(s, 100, false, false)); // five minutes go by
        }
        // Checked after the recorder's end, so a second report from its shutdown would be caught
        // too. It is an ASSERT because the next lines read messages[0].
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
    // Both recorders live at the same time here, unlike in the restart test, so the second one
    // finds the folder taken.
    auto second = Recorder();
    EXPECT_TRUE(first->Recording());
    EXPECT_FALSE(second->Recording());
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains("in use by another copy")) << messages[0].toStdString();
    // The different sizes show whose ticks were stored: 5 bytes a second give 300 for the first
    // minute, while both copies together would give 720.
    for (int s = 0; s < 120; ++s) {
        first->Add(Tick(s, 5, false, false));
        second->Add(Tick(s, 7, false, false));
    }
    // The recorder is still alive, so its end has not written anything yet; the wait makes sure
    // the finished minute is in the database before it is read.
    first->WaitWritten();
    HistoryStore store(HistoryDatabasePath(dir.path()), false);
    const HistoryRow total = SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute));
    EXPECT_EQ(total.Down, 60 * 5); // the first minute is finished; the second is still in progress
    EXPECT_EQ(messages.size(), 1);
}

// The file's other writer (the devices' recorder writes the same file) holds the write lock for a
// while: the minute waits for it and is written, with no problem told.
TEST_F(HistoryRecorderTest, TheFilesOtherWriterIsWaitedFor)
{
    auto recorder = Recorder();
    ASSERT_TRUE(recorder->Recording());
    {
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("other-writer"));
        other.setDatabaseName(HistoryDatabasePath(dir.path()));
        ASSERT_TRUE(other.open());
        QSqlQuery q(other);
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE"))) << q.lastError().text().toStdString();
        for (int s = 0; s < 61; ++s) recorder->Add(Tick(s, 100, false, false)); // the first minute is due
        QThread::msleep(700);
        ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
        recorder->WaitWritten();
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
        q = QSqlQuery();
        other.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("other-writer"));
    HistoryStore store(HistoryDatabasePath(dir.path()), false);
    EXPECT_EQ(SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute)).Down, 60 * 100);
}

// A small file system of its own (root only): filled while the recorder writes, freed midway.
class SmallDisk {
public:
    // The process id in the path keeps test runs at the same time apart. Without root, or if the
    // folder cannot be made, mounted_ stays false and the caller has to ask Mounted() before using
    // the path.
    explicit SmallDisk(const char *size)
    {
        path_ = QStringLiteral("/tmp/tarnwick-small-disk-%1").arg(getpid());
        if (geteuid() != 0 || !QDir().mkpath(path_)) return;
        const QByteArray options = QByteArray("size=") + size;
        mounted_ = ::mount("tarnwick-test", QFile::encodeName(path_).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk()
    {
        // MNT_DETACH takes the mount out of the tree even if a file on it is still open. The mount
        // point is then an empty folder again, which rmdir needs.
        if (mounted_) ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
        QDir().rmdir(path_);
    }
    bool Mounted() const { return mounted_; }
    QString Path() const { return path_; }
    // Writes a file until the disk refuses more.
    void Fill()
    {
        QFile f(path_ + QStringLiteral("/filler"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // The flush matters: QFile buffers, so a write can succeed while the bytes have not
        // reached the disk. A short write or a failed flush ends the loop.
        while (f.write(block) == block.size() && f.flush()) {
        }
    }
    void Free() { QFile::remove(path_ + QStringLiteral("/filler")); }

private:
    QString path_;
    bool mounted_ = false;
};

// A full disk stops the writing, not the history: the minutes wait in memory, the problem is
// told once with its real cause, and once space returns every minute is written.
TEST_F(HistoryRecorderTest, FullDiskFreedMidRunLosesNoMinute)
{
    // Declared before the recorder and the store, so it is unmounted after both have closed their
    // files.
    SmallDisk disk("1m");
    if (!disk.Mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs";
    // The notices are one object for the whole process, and a problem left by an earlier test
    // would spoil the checks on HistoryProblem().
    Notices::Instance().Clear();
    HistorySettings settings;
    // Short pauses between the tries, so that the freed disk is noticed well within the deadline
    // below.
    settings.RetryFirstMs = 20;
    settings.RetryMostMs = 200;
    // The test's own books: every tick fed in is counted here, and the store has to match them at
    // the end however many minutes the loops needed.
    int seconds = 0;
    std::int64_t down = 0;
    {
        HistoryRecorder recorder(disk.Path(), settings, nullptr, [this](const QString &text) { messages << text; });
        // Feeds n minutes of 60 ticks and waits for the writing. The ticks go on from the last
        // second used, so minutes stay contiguous over all calls; the bytes vary from 1000 to 1006
        // a second.
        auto minutes = [&](int n) {
            for (int i = 0; i < 60 * n; ++i, ++seconds) {
                recorder.Add(Tick(seconds, 1000 + seconds % 7, false, false));
                down += 1000 + seconds % 7;
            }
            recorder.WaitWritten();
        };
        // Lets the database come into being and take some minutes while there is still room, so
        // what fails later is a write to a working history.
        minutes(3);
        EXPECT_TRUE(recorder.Recording());
        disk.Fill();
        // A minute a time, until the disk refuses one (SQLite may still have room of its own).
        for (int i = 0; i < 200 && recorder.Recording(); ++i) minutes(1);
        // The loop above also ends after 200 minutes; this tells a refused write from a disk that
        // never filled.
        ASSERT_FALSE(recorder.Recording());
        minutes(5);
        // No exact number, as it depends on how many minutes SQLite could still store after the
        // disk was filled.
        EXPECT_GT(recorder.Waiting(), 0u);
        EXPECT_TRUE(recorder.Problem().contains("the disk is full")) << recorder.Problem().toStdString();
        // SQLite may roll a transaction back by itself when the disk is full, and a later rollback
        // or commit then fails with "no transaction is active". That second error must not replace
        // the real cause.
        EXPECT_FALSE(recorder.Problem().contains("no transaction")) << recorder.Problem().toStdString();
        EXPECT_EQ(Notices::Instance().HistoryProblem(), recorder.Problem());
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].contains("not being written")) << messages[0].toStdString();
        EXPECT_TRUE(messages[0].contains("the disk is full")) << messages[0].toStdString();

        disk.Free();
        QDeadlineTimer deadline(60000);
        while (!recorder.Recording() && !deadline.hasExpired()) {
            // Time goes on while the recorder recovers, so new minutes arrive together with the
            // waiting ones. The 60 second deadline keeps a recorder that never recovers from
            // hanging the test.
            minutes(1);
            QThread::msleep(20);
        }
        ASSERT_TRUE(recorder.Recording()) << recorder.Problem().toStdString();
        EXPECT_EQ(recorder.Waiting(), 0u);
        EXPECT_EQ(recorder.Lost(), 0u);
        EXPECT_TRUE(Notices::Instance().HistoryProblem().isEmpty());
        // Ordinary writing after the recovery. The last minute has its 60 ticks but no later tick
        // to close it, so it reaches the store through the recorder's end.
        minutes(2);
    }
    // Still the one message about the failure: neither the retries, the recovery nor the shutdown
    // added another.
    EXPECT_EQ(messages.size(), 1);
    HistoryStore store(HistoryDatabasePath(disk.Path()), false);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    const auto rows = store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute);
    const HistoryRow total = SumRows(rows);
    EXPECT_EQ(total.Seconds, seconds);
    EXPECT_EQ(total.Down, down);
    // Ticks start at 12:00:00 and come in whole minutes, so the rows must be exactly seconds / 60.
    // A missing minute lowers the number.
    EXPECT_EQ(std::int64_t(rows.size()), seconds / 60);
    // Summed because the number of minutes is not fixed and the run may pass midnight, which would
    // give more than one day row.
    const HistoryRow day = SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Day));
    EXPECT_EQ(day.Down, down);
    EXPECT_EQ(day.Minutes, seconds / 60);
}

// A fast replay passes over quiet seconds; across the nights the clocks change, the seconds
// booked are the real ones: the hour that does not exist in spring gets none, the hour that
// comes twice in autumn gets two real hours (and its minutes count twice).
TEST_F(HistoryRecorderTest, FastReplayAcrossClockChangesBooksRealSeconds)
{
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    tzset();
    struct Case {
        QDate night;
        int realHours;
        int hours;          // hour rows of the night's clock
        int doubledHour;    // the local hour that holds two real hours, or -1
        int missingHour;    // the local hour with no rows, or -1
    } cases[] = {
        {QDate(2026, 3, 29), 5, 5, -1, 2},  // 00:00 CET to 06:00 CEST
        {QDate(2026, 10, 25), 5, 4, 2, -1}, // 00:00 CEST to 04:00 CET
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.night.toString(Qt::ISODate).toStdString());
        MinuteAccumulator acc;
        std::vector<HistoryRow> rows;
        const qint64 start = QDateTime(c.night, QTime(0, 0)).toSecsSinceEpoch();
        const int realSeconds = c.realHours * 3600;
        int ticks = 0;
        // A tick with traffic every 97 real seconds; the ones between are passed over.
        for (int t = 0; t <= realSeconds; t += 97) {
            TickResult r;
            r.UnixTime = double(start + t) + 0.25;
            r.Now = ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(qint64(r.UnixTime * 1000)));
            r.Frames.TickDownBytes = 10;
            acc.Add(r, true, rows);
            ++ticks;
        }
        if (auto last = acc.Take()) rows.push_back(*last);
        std::map<std::int64_t, int> secondsByHour;
        std::int64_t seconds = 0, down = 0;
        for (const HistoryRow &m : rows) {
            secondsByHour[PeriodStart(m.Start, HistoryGrain::Hour)] += m.Seconds;
            seconds += m.Seconds;
            down += m.Down;
        }
        EXPECT_EQ(seconds, (ticks - 1) * 97 + 1);
        EXPECT_EQ(down, 10 * ticks);
        EXPECT_EQ(int(secondsByHour.size()), c.hours);
        const std::int64_t night = MinuteOfDateTime(ToDateTimeValue(QDateTime(c.night, QTime(0, 0))));
        if (c.missingHour >= 0) {
            EXPECT_EQ(secondsByHour.count(night + 60 * c.missingHour), 0u);
        }
        if (c.doubledHour >= 0) {
            EXPECT_EQ(secondsByHour[night + 60 * c.doubledHour], 7200);
        }
        EXPECT_EQ(secondsByHour[night + 60], 3600);

        // Written: the doubled hour's minutes count twice.
        QTemporaryDir tmp;
        HistoryStore store(tmp.filePath("h.db"), true);
        ASSERT_TRUE(store.Write(rows));
        const auto hours = store.Query(std::nullopt, std::nullopt, HistoryGrain::Hour);
        for (const HistoryRow &h : hours) {
            if (h.Start == night + 60 * c.doubledHour) {
                EXPECT_EQ(h.Minutes, 120);
            }
        }
        EXPECT_EQ(SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Day)).Seconds, seconds);
    }
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST(HistorySettingsTest, SectionOfItsOwnWithDefaults)
{
    QTemporaryDir dir;
    struct Case {
        const char *ini;
        bool enabled;
        int minuteDays, hourDays;
    };
    // A missing section, a zero, a negative number or a word where days belong gives the defaults,
    // 14 and 730. Recording is turned off by 0, no and off; abc leaves it on.
    const Case cases[] = {
        {"[System]\nfapbytes=5\n", true, 14, 730},
        {"[History]\nenabled=0\nminutedays=30\nhourdays=3650\n", false, 30, 3650},
        {"[history]\nMinuteDays=0\nhourdays=x\n", true, 14, 730},
        {"[History]\nenabled=no\nminutedays=-5\n", false, 14, 730},
        {"[History]\nenabled=off\n", false, 14, 730},
        {"[History]\nenabled=abc\n", true, 14, 730},
    };
    for (const Case &c : cases) {
        // One file is rewritten for all cases: Truncate drops the rest of a longer text, and the
        // close below puts the new text on disk before it is read.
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
        EXPECT_EQ(r.Frames.TickDownBytes, c.down) << c.fill;
        EXPECT_EQ(r.Frames.TickFapBytes, c.bucket) << c.fill;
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
        r.Frames.TickDownBytes = down;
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
