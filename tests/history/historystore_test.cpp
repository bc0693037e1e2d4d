// The history store: what is written by the minute comes back by minute, hour, day and month, and
// dropping old minutes and hours never changes a total above them.
#include "monitor/history/HistoryStore.h"
#include "support/WithoutDacOverride.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

#include <map>

namespace tarnwick {
namespace {

// Checks the history store by round trip: rows are written through a store opened for writing,
// that store is destroyed, and a second one opened for reading on the same file must give them
// back by period. Minute builds the input rows, Add folds them into an Expected per period as an
// independent reckoning, and ExpectPeriods compares that with what Query returns. Each test gets a
// fresh temporary directory, so no database file carries over. Times are whole minutes counted
// from 1970-01-01, and the last test checks that arithmetic without a store.
class HistoryStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static. The instance is made once and left alive for the tests that follow.
        static int argc = 1;
        static char name[] = "historystore_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QString Db() const { return dir.filePath("tarnwick-history.db"); }
};

// One finished minute as the recorder hands it over.
HistoryRow Minute(std::int64_t start, std::int64_t down, std::int64_t up, int throttled, int offPeak, std::int32_t fill)
{
    HistoryRow r;
    r.Start = r.Last = start;
    r.Down = down;
    r.Up = up;
    // Derived from down but unequal to it whenever down is not 0, so a mix-up of the two columns
    // shows in the comparison.
    r.Bucket = down / 2;
    r.Fill = r.Peak = fill;
    r.Max = 96888422;
    r.Throttle = 64592281;
    r.ThrottledSeconds = throttled;
    r.OffPeakSeconds = offPeak;
    r.Seconds = 60;
    return r;
}

struct Expected {
    std::int64_t down = 0, up = 0, bucket = 0;
    int seconds = 0, minutes = 0, throttledMinutes = 0, offPeakMinutes = 0;
    std::int32_t fill = 0;
};

void Add(Expected &e, const HistoryRow &m)
{
    e.down += m.Down;
    e.up += m.Up;
    e.bucket += m.Bucket;
    e.seconds += m.Seconds;
    e.minutes += 1;
    // A minute counts as throttled from its first throttled second, so 5 seconds add a full 1
    // here.
    e.throttledMinutes += m.ThrottledSeconds > 0;
    // Off-peak needs more than half of the minute: with 60 seconds, 31 counts (62 > 60), while 29
    // and exactly 30 do not.
    e.offPeakMinutes += 2 * m.OffPeakSeconds > m.Seconds;
    e.fill = m.Fill; // written in time order: the latest minute's fill
}

void ExpectPeriods(const std::vector<HistoryRow> &rows, const std::map<std::int64_t, Expected> &expected)
{
    // The loop below steps the map iterator without an end check, so unequal sizes must stop here.
    // The assertion leaves only this helper; the calling test goes on. The map is ordered by
    // start, so the rows must come in ascending time order too.
    ASSERT_EQ(rows.size(), expected.size());
    auto e = expected.begin();
    for (const HistoryRow &r : rows) {
        SCOPED_TRACE(MinuteText(r.Start).toStdString());
        EXPECT_EQ(r.Start, e->first);
        EXPECT_EQ(r.Down, e->second.down);
        EXPECT_EQ(r.Up, e->second.up);
        EXPECT_EQ(r.Bucket, e->second.bucket);
        EXPECT_EQ(r.Seconds, e->second.seconds);
        EXPECT_EQ(r.Minutes, e->second.minutes);
        EXPECT_EQ(r.ThrottledMinutes, e->second.throttledMinutes);
        EXPECT_EQ(r.OffPeakMinutes, e->second.offPeakMinutes);
        EXPECT_EQ(r.Fill, e->second.fill);
        ++e;
    }
}

TEST_F(HistoryStoreTest, RetentionDropsOldMinutesAndHoursWithoutChangingAnyTotal)
{
    // Two years and a month of use: a few minutes every day, and every hour of the last 20 days.
    const std::int64_t first = PeriodStart(29000000, HistoryGrain::Day);
    const int days = 760;
    std::vector<HistoryRow> written;
    for (int d = 0; d < days; ++d) {
        const std::int64_t day = first + std::int64_t(d) * 1440;
        // These are 00:10, 12:30 and 23:59, the last being the final minute of its day. Each day
        // thus gets one throttled minute (12:30) and one off-peak minute (00:10). Day 0 sums to 10
        // + 750 + 1439 = 2199 bytes down and ends with fill 1439.
        for (int m : {10, 750, 1439}) written.push_back(Minute(day + m, 1000 * d + m, d + 7, m == 750 ? 5 : 0, m < 480 ? 31 : 29, d * 100 + m));
        // Hours 0, 12 and 23 already hold a row from the line above, and 12 * 60 + 30 would even
        // repeat minute 750. Skipping them leaves exactly one row in every hour of these days,
        // 2280 + 420 = 2700 rows in all. Twenty days reach past the 14 for which minutes are kept,
        // so the cut falls inside the dense stretch.
        if (d >= days - 20)
            for (int h = 0; h < 24; ++h)
                if (h != 0 && h != 12 && h != 23) written.push_back(Minute(day + h * 60 + 30, 5000 + h, 1, 0, 60, h));
    }
    // The hourly rows were appended after 23:59 of the same day. Without sorting, Add would keep
    // the wrong fill and back() might not be the newest minute.
    std::sort(written.begin(), written.end(), [](const HistoryRow &a, const HistoryRow &b) { return a.Start < b.Start; });
    const std::int64_t newest = written.back().Start;
    const std::int64_t today = PeriodStart(newest, HistoryGrain::Day);

    std::map<std::int64_t, Expected> byMinute, byHour, byDay, byMonth;
    for (const HistoryRow &m : written) {
        // Retention counts calendar days with the newest one included: 14 days are today and the
        // 13 before it, 730 are today and 729 before. Minutes therefore survive from day 746 of 0
        // to 759, hours from day 30, while days and months keep every row.
        if (m.Start >= today - 13 * 1440) Add(byMinute[m.Start], m);
        if (m.Start >= today - 729 * 1440) Add(byHour[PeriodStart(m.Start, HistoryGrain::Hour)], m);
        Add(byDay[PeriodStart(m.Start, HistoryGrain::Day)], m);
        Add(byMonth[PeriodStart(m.Start, HistoryGrain::Month)], m);
    }

    {
        // The inner scope destroys the writer before the reader opens, so the checks below see
        // what reached the file.
        HistoryStore store(Db(), true);
        ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
        ASSERT_TRUE(store.Write(written));
        ASSERT_TRUE(store.ApplyRetention(newest, HistoryRetention{14, 730}));
    }
    HistoryStore store(Db(), false);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    ExpectPeriods(store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute), byMinute);
    ExpectPeriods(store.Query(std::nullopt, std::nullopt, HistoryGrain::Hour), byHour);
    ExpectPeriods(store.Query(std::nullopt, std::nullopt, HistoryGrain::Day), byDay);
    ExpectPeriods(store.Query(std::nullopt, std::nullopt, HistoryGrain::Month), byMonth);

    const HistoryRow total = SumRows(store.Query(std::nullopt, std::nullopt, HistoryGrain::Day));
    std::int64_t down = 0;
    for (const HistoryRow &m : written) down += m.Down;
    EXPECT_EQ(total.Down, down);
    EXPECT_EQ(total.Minutes, static_cast<int>(written.size()));
    // The span's lower end is the start of the oldest day, not 00:10 when its first row was
    // written, since only the day total is left there. The upper end is still exact to the minute.
    EXPECT_EQ(store.Span(), std::make_pair(first, newest));
}

TEST_F(HistoryStoreTest, QueriesTakeThePeriodsThatBeginInTheSpan)
{
    const std::int64_t day = PeriodStart(29108000, HistoryGrain::Day);
    {
        HistoryStore store(Db(), true);
        // The byte counts are powers of two, so each sum tells which rows went into it: 6 can only
        // be the minutes at 60 and 61. Minute 59 is the last of its hour, 60 the first of the
        // next.
        ASSERT_TRUE(store.Write({Minute(day + 59, 1, 0, 0, 0, 0), Minute(day + 60, 2, 0, 0, 0, 0), Minute(day + 61, 4, 0, 0, 0, 0),
                                 Minute(day + 1440 + 5, 8, 0, 0, 0, 0)}));
    }
    HistoryStore store(Db(), false);
    struct Case {
        std::optional<std::int64_t> from, to;
        HistoryGrain by;
        std::vector<std::int64_t> down;
    };
    // The end of a span is excluded: 60 to 61 yields only the 2, and one full day yields 7 without
    // the 8 of the day after.
    const Case cases[] = {
        {day + 60, day + 61, HistoryGrain::Minute, {2}},
        {day + 30, day + 120, HistoryGrain::Hour, {1, 6}},       // the hour the span begins in is whole
        {day + 60, std::nullopt, HistoryGrain::Hour, {6, 8}},
        {day, day + 1440, HistoryGrain::Day, {7}},
        {std::nullopt, std::nullopt, HistoryGrain::Month, {15}},
        {day + 1441, day + 1442, HistoryGrain::Minute, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::int64_t> down;
        for (const HistoryRow &r : store.Query(c.from, c.to, c.by)) down.push_back(r.Down);
        EXPECT_EQ(down, c.down) << GrainName(c.by).toStdString();
    }
}

// A healthy history in a folder the reader cannot write (a copy kept read-only, another user's
// service) is read, not called damaged; the writer says it cannot be written.
TEST_F(HistoryStoreTest, ReadOnlyFolderIsReadAndNotCalledDamaged)
{
    const QString folder = dir.filePath("ro");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString db = folder + "/tarnwick-history.db";
    {
        HistoryStore store(db, true);
        ASSERT_TRUE(store.Ok());
        ASSERT_TRUE(store.Write({Minute(1000, 5, 6, 0, 0, 1), Minute(1001, 7, 8, 0, 0, 2)}));
    }
    // Comes after the history is written and closed, because without the write bit no file can be
    // created in the folder.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    {
        // Root passes over mode bits, so the capabilities that allow this are dropped until the
        // end of this block. If that fails the checks would prove nothing, hence the skip.
        WithoutDacOverride modesBind;
        if (!modesBind.Works()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE";
        HistoryStore writer(db, true);
        EXPECT_FALSE(writer.Ok());
        EXPECT_TRUE(writer.Error().contains("cannot be written")) << writer.Error().toStdString();
        HistoryStore reader(db, false);
        ASSERT_TRUE(reader.Ok()) << reader.Error().toStdString();
        const HistoryRow total = SumRows(reader.Query(std::nullopt, std::nullopt, HistoryGrain::Day));
        EXPECT_EQ(total.Down, 12);
        EXPECT_EQ(total.Up, 14);
    }
    // Removing a file needs write permission on its folder, so it is given back before the
    // temporary directory is cleaned up.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(HistoryStoreTest, NoHistoryNamesThePathOnce)
{
    HistoryStore store(Db(), false);
    EXPECT_FALSE(store.Ok());
    // A count of exactly 1 catches both a message without the path and one where two layers each
    // add it.
    EXPECT_EQ(store.Error().count(QFileInfo(Db()).absoluteFilePath()), 1) << store.Error().toStdString();
    EXPECT_TRUE(store.Error().contains("no usage history has been recorded yet"));
}

TEST(HistoryTime, MinutesAndPeriodsFollowTheLocalCalendar)
{
    // 2026-12-16 08:37:59.9995 is still 08:37; the day count of 1970-01-01 is 25569.
    const std::int64_t m = MinuteOfDateTime(46372.0 + (8 * 3600 + 37 * 60 + 59.9994) / 86400.0);
    // 46372 - 25569 is 20803 days, and 08:37 is minute 517, so m is 20803 * 1440 + 517 = 29956837.
    EXPECT_EQ(MinuteText(m), "2026-12-16 08:37");
    EXPECT_EQ(MinuteOfDateTime(25569.0), 0);
    EXPECT_EQ(MinuteOfDateTime(25569.0 - 1.0 / 1440), -1);
    EXPECT_EQ(MinuteText(PeriodStart(m, HistoryGrain::Month)), "2026-12-01 00:00");
    // December is the case where the next month also changes the year.
    EXPECT_EQ(MinuteText(NextPeriodStart(m, HistoryGrain::Month)), "2027-01-01 00:00");
    EXPECT_EQ(MinuteText(NextPeriodStart(m, HistoryGrain::Hour)), "2026-12-16 09:00");
    // Noon is a whole minute, so the round trip loses nothing; a time with seconds would come back
    // cut to its minute.
    EXPECT_DOUBLE_EQ(DateTimeOfMinute(MinuteOfDateTime(46372.5)), 46372.5);
}

} // namespace
} // namespace tarnwick
