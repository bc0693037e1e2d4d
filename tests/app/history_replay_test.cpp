// The usage history end to end: the headless program replays a capture of several days written
// here, on the capture's clock, into a settings folder of the test's; the history then holds the
// frames' sums by minute, hour and day, the off-peak and throttled minutes of the plan, and the
// history command prints them. A kill -9 while it writes leaves a database that opens, and a
// damaged one is reported once while the counting goes on.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"

#include <gtest/gtest.h>

#include "support/ReplayCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <pcap/pcap.h>

#include <map>
#include <set>

namespace tarnwick {
namespace {

// A whole number of days since 1970, so the remainder of a minute key by 1440 is the minute of the
// day and hour and day periods start on round keys.
constexpr long kT0 = 1765756800; // 2025-12-15 00:00:00 UTC; the programs run with TZ=UTC
constexpr int kDays = 3;
// Must stay a multiple of ten, because Frames passes over minutes that are not busy and would drop
// the burst with them.
constexpr int kBurstMinute = 1440 + 720; // day 2, 12:00
// The pause lets the burst drain undisturbed. At 10000 bytes a second 16,000,000 bytes need 1600
// seconds, under 27 minutes, so the four hours until 16:00 are ample.
constexpr int kQuietUntil = 1440 + 960;  // no ordinary download until 16:00 of that day

using test::Frame;

// Frame times are seconds counted from kT0, which is handed on here as the start of the capture.
void WriteCapture(const QString &path, const std::vector<Frame> &frames)
{
    test::WriteCapture(path, frames, kT0);
}

// Every tenth minute (and the last) a download at second 10.5 and an upload at 20.5 (ticks fall on
// the half second, so each frame is counted in its own minute); a 16 MB burst at kBurstMinute. In
// between the model comes to rest, and the fast replay passes over those seconds.
bool Busy(int m, int minutes) { return m % 10 == 0 || m == minutes - 1; }

// Gives the same frames in time order for the same argument, so the tests call it again to work
// out what the program should have counted. Minute 10 yields 1010 bytes down at 610.5 and 70 bytes
// up at 620.5.
std::vector<Frame> Frames(int minutes)
{
    std::vector<Frame> frames;
    for (int m = 0; m < minutes; ++m) {
        if (!Busy(m, minutes)) continue;
        if (m < kBurstMinute || m >= kQuietUntil) frames.push_back({60.0 * m + 10.5, 1000u + m % 97, true});
        // The ordinary download is left out in this minute, as the condition above stops short of
        // it, so the burst is the minute's whole download. Captures that end earlier, such as
        // Frames(60), contain no burst.
        if (m == kBurstMinute) frames.push_back({60.0 * m + 10.6, 16000000u, true});
        frames.push_back({60.0 * m + 20.5, 60u + m % 13, false});
    }
    return frames;
}

// Recharge 10000 B/s, throttled above 10,000,000, off-peak from 02:00 to 08:00.
const QByteArray kSettings = "[System]\nfaprecharge=10000\ntsht=10000000\nfapmaxonp=200000000\nfapmaxoffp=200000000\n"
                             "useop=1\nopst=0.0833333333333333\nopet=0.333333333333333\nuse192=1\nlastshut=-1\n";

QProcessEnvironment Utc()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    return env;
}

struct RunResult {
    int exitCode;
    QString out, err;
};

// Runs the headless program or a subcommand to its end, waiting at most four minutes. With
// keepOutput false the result's out stays empty, while err is collected in both cases.
RunResult Tarnwick(const QStringList &args, bool keepOutput = true)
{
    QProcess p;
    p.setProcessEnvironment(Utc());
    if (!keepOutput) p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), args);
    p.waitForFinished(240000);
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. The file is closed on
// return, so a program started afterwards reads all of it.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The three-day replay runs once for the whole suite, and its folder and result are shared. Tests
// may only read them; those that damage or kill something work in a temporary folder of their own.
class HistoryReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "history_replay_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
        qputenv("TZ", "UTC"); // the keys below are the capture's UTC minutes
        replayed = new QTemporaryDir;
        const QString folder = replayed->path();
        WriteCapture(folder + "/days.pcap", Frames(kDays * 1440));
        WriteFile(folder + "/tarnwick.ini", kSettings);
        // Capture and settings must be on disk before this call. The standard output is dropped,
        // since the tests look only at the exit code, the messages and the database.
        replay = new RunResult(Tarnwick({"--headless", "--settings", folder, "--replay", folder + "/days.pcap", "--fast"}, false));
    }
    // Deleting the QTemporaryDir also removes the capture and the database from disk.
    static void TearDownTestSuite()
    {
        delete replay;
        delete replayed;
    }
    static QString Folder() { return replayed->path(); }
    static inline QTemporaryDir *replayed = nullptr;
    static inline RunResult *replay = nullptr;
};

// Turns a minute of the capture into the key the history stores, minutes since 1970. Minute 0 is
// 29429280 and the burst minute 2160 is 29431440.
std::int64_t MinuteKey(int m) { return kT0 / 60 + m; }

// Rebuilds the expected history from the frames alone, compares it minute by minute, then sums
// that reference into hours and days and compares those with the store's own sums.
TEST_F(HistoryReplay, TotalsByMinuteHourAndDayAreTheFramesSums)
{
    ASSERT_EQ(replay->exitCode, 0) << replay->err.toStdString();
    // Trouble with the history would be reported on the error stream, so the word must not turn up
    // there at all.
    EXPECT_FALSE(replay->err.contains("history")) << replay->err.toStdString();

    // The reference: every minute of the run, every frame in its minute; throttled from the
    // burst's tick (12:00:11.5) while the fill, 15,990,000 then 10000 less a second, is above
    // 10,000,000: 599 seconds, to 12:10:09.5.
    std::map<std::int64_t, HistoryRow> expected;
    // Minutes without traffic get an entry too: the history must hold 4320 rows, not just the busy
    // ones.
    for (int m = 0; m < kDays * 1440; ++m) expected[MinuteKey(m)];
    for (const Frame &f : Frames(kDays * 1440)) {
        // The cast drops the seconds, so a frame at 610.5 falls into minute 10.
        HistoryRow &r = expected[MinuteKey(static_cast<int>(f.at / 60))];
        (f.download ? r.Down : r.Up) += f.len;
    }
    std::set<std::int64_t> throttled;
    // Both ends are included, 12:00 to 12:10, which makes eleven minutes.
    for (int m = kBurstMinute; m <= kBurstMinute + 10; ++m) throttled.insert(MinuteKey(m));

    HistoryStore store(HistoryDatabasePath(Folder()), false);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    const auto minutes = store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute);
    // Compared before the loop, because looking up an unknown key in expected would add an entry
    // and change its size.
    ASSERT_EQ(minutes.size(), expected.size());
    std::map<std::int64_t, HistoryRow> hours, days;
    for (const HistoryRow &r : minutes) {
        SCOPED_TRACE(MinuteText(r.Start).toStdString());
        const HistoryRow &e = expected[r.Start];
        EXPECT_EQ(r.Down, e.Down);
        EXPECT_EQ(r.Up, e.Up);
        EXPECT_EQ(r.Bucket, e.Down); // the bucket is never full here: every download byte counts
        // A minute counts as throttled even if only part of it was, as with 12:10 and its ten
        // seconds.
        EXPECT_EQ(r.ThrottledMinutes, throttled.count(r.Start) ? 1 : 0);
        const int ofDay = static_cast<int>(r.Start % 1440);
        // 120 to 479 is 02:00 to 07:59. The minute 08:00 already belongs to the peak time.
        EXPECT_EQ(r.OffPeakMinutes, ofDay >= 120 && ofDay < 480 ? 1 : 0);
        HistoryRow &h = hours[PeriodStart(r.Start, HistoryGrain::Hour)];
        HistoryRow &d = days[PeriodStart(r.Start, HistoryGrain::Day)];
        for (HistoryRow *p : {&h, &d}) {
            // The sums take the expected figures and not the stored ones, so a wrong minute row
            // cannot hide a wrong hour or day.
            p->Down += e.Down;
            p->Up += e.Up;
            p->ThrottledMinutes += throttled.count(r.Start) ? 1 : 0;
        }
    }
    // 15,990,000 less 599 times 10,000 is exactly 10,000,000, which is no longer above the limit,
    // so the 600th second does not count.
    EXPECT_EQ(SumRows(minutes).ThrottledSeconds, 599);
    // The ticks from 12:00:11.5 to 12:00:59.5 are 49. With nine full minutes, 540 seconds, and ten
    // in the last minute they make the 599. Indexing by minute works because the rows have no
    // gaps.
    EXPECT_EQ(minutes[kBurstMinute].ThrottledSeconds, 49);
    EXPECT_EQ(minutes[kBurstMinute + 10].ThrottledSeconds, 10);
    // The first and last minute are left out, since the run begins and ends with the capture's
    // frames inside them.
    for (std::size_t i = 1; i + 1 < minutes.size(); ++i) EXPECT_EQ(minutes[i].Seconds, 60); // passed over or not

    // Both coarser grains go through the same comparison, each against the map summed up above.
    for (auto [grain, reference] : {std::pair{HistoryGrain::Hour, &hours}, std::pair{HistoryGrain::Day, &days}}) {
        const auto rows = store.Query(std::nullopt, std::nullopt, grain);
        ASSERT_EQ(rows.size(), reference->size());
        for (const HistoryRow &r : rows) {
            SCOPED_TRACE(MinuteText(r.Start).toStdString());
            EXPECT_EQ(r.Down, (*reference)[r.Start].Down);
            EXPECT_EQ(r.Up, (*reference)[r.Start].Up);
            EXPECT_EQ(r.ThrottledMinutes, (*reference)[r.Start].ThrottledMinutes);
        }
    }
    const auto byDay = store.Query(std::nullopt, std::nullopt, HistoryGrain::Day);
    ASSERT_EQ(byDay.size(), static_cast<size_t>(kDays));
    // Six off-peak hours make 360 minutes on each of the three days.
    for (const HistoryRow &d : byDay) EXPECT_EQ(d.OffPeakMinutes, 360);
    EXPECT_EQ(byDay[1].ThrottledMinutes, 11);

}

TEST_F(HistoryReplay, CommandPrintsTheSameFiguresInEveryFormat)
{
    ASSERT_EQ(replay->exitCode, 0);
    HistoryStore store(HistoryDatabasePath(Folder()), false);
    // The end is exclusive: up to 15:00 gives the hours 12, 13 and 14. The command below is given
    // the same span as text.
    const auto hours = store.Query(MinuteKey(kBurstMinute), MinuteKey(kBurstMinute + 180), HistoryGrain::Hour);
    ASSERT_EQ(hours.size(), 3u);
    const QStringList span = {"--settings", Folder(), "--from", "2025-12-16 12:00", "--to", "2025-12-16 15:00", "--by", "hour"};

    const RunResult csv = Tarnwick(QStringList{"history"} + span + QStringList{"--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err.toStdString();
    const QStringList lines = csv.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("start,down,up,bucket,fill,peak,max,throttle,"));
    // The figures come from the store, so this checks the printing and the reading of the span,
    // while the test before it checks the figures themselves.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("2025-12-16 12:00,%1,%2,").arg(hours[0].Down).arg(hours[0].Up)))
        << lines[1].toStdString();

    const RunResult json = Tarnwick(QStringList{"history"} + span + QStringList{"--format", "json"});
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(o["by"].toString(), "hour");
    const QJsonArray rows = o["rows"].toArray();
    ASSERT_EQ(rows.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i]["down"].toDouble(), hours[i].Down);
        EXPECT_EQ(rows[i]["throttled_minutes"].toInt(), hours[i].ThrottledMinutes);
    }
    // JSON numbers are read as doubles, which is exact here because the sums are far below 2^53.
    EXPECT_EQ(o["total"]["down"].toDouble(), hours[0].Down + hours[1].Down + hours[2].Down);
    EXPECT_EQ(o["total"]["throttled_minutes"].toInt(), 11);

    const RunResult table = Tarnwick(QStringList{"history"} + span);
    ASSERT_EQ(table.exitCode, 0) << table.err.toStdString();
    const QStringList t = table.out.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(t.size(), 1 + 3 + 1 + 1); // heading, hours, rule, total
    // Equal line lengths show that the columns, the rule and the total line up.
    for (const QString &line : t) EXPECT_EQ(line.size(), t[0].size()) << line.toStdString();
    EXPECT_TRUE(t[1].startsWith("2025-12-16 12:00"));
    EXPECT_TRUE(t[5].startsWith("total"));
    const QStringList total = t[5].split(' ', Qt::SkipEmptyParts);
    EXPECT_EQ(total.mid(total.size() - 3), (QStringList{"11", "0", "0"})) << t[5].toStdString();

    // Day by default, over everything recorded.
    const RunResult days = Tarnwick({"history", "--settings", Folder(), "--format", "csv"});
    // One heading and one line for each of the three days.
    EXPECT_EQ(days.out.trimmed().split('\n').size(), 1 + kDays);
}

TEST_F(HistoryReplay, CommandRefusesBadArgumentsAndAMissingHistory)
{
    QTemporaryDir empty;
    // Here says is a fragment that must occur in the message, so the rest of the wording stays
    // free.
    struct Case {
        QStringList args;
        int exitCode;
        const char *says;
    };
    const Case cases[] = {
        {{"--settings", Folder(), "--from", "2025-13-01"}, 2, "bad date \"2025-13-01\" for --from"},
        {{"--settings", Folder(), "--to", "yesterday"}, 2, "bad date \"yesterday\" for --to"},
        {{"--settings", Folder(), "--from", "2025-12-16", "--to", "2025-12-15 10:00"}, 2, "--to must come after --from"},
        {{"--settings", Folder(), "--by", "week"}, 2, "--by must be minute, hour, day or month"},
        {{"--settings", Folder(), "--format", "xml"}, 2, "--format must be table, csv or json"},
        {{"--settings", Folder(), "--from"}, 2, "--from needs a value"},
        {{"--settings", Folder(), "--bogus"}, 2, "unknown argument"},
        {{"--settings", empty.filePath("none")}, 2, "does not exist"},
        {{"--settings", empty.path()}, 1, "no usage history has been recorded yet"},
    };
    // Bad arguments and a missing settings folder give status 2, while an existing folder without
    // a history gives 1. In each case the message carries the command's name and nothing goes to
    // standard output, where a script would take it for data.
    for (const Case &c : cases) {
        const RunResult r = Tarnwick(QStringList{"history"} + c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("tarnwick history: ")) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
}

TEST_F(HistoryReplay, DamagedDatabaseIsReportedOnceAndTheCountingGoesOn)
{
    QTemporaryDir dir;
    // One hour of frames is enough here, and the folder is the test's own because its database is
    // damaged on purpose.
    WriteCapture(dir.filePath("hour.pcap"), Frames(60));
    WriteFile(dir.filePath("tarnwick.ini"), kSettings);
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    WriteFile(HistoryDatabasePath(dir.path()), junk);

    const RunResult r = Tarnwick({"--headless", "--settings", dir.path(), "--replay", dir.filePath("hour.pcap"), "--fast"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Exactly one message: none would hide the loss, and one for each failed write would flood the
    // output.
    EXPECT_EQ(r.err.count("usage history is not being recorded"), 1) << r.err.toStdString();
    // The summary is the last line of standard output, so only that line is parsed as JSON.
    const QJsonObject summary = QJsonDocument::fromJson(r.out.trimmed().split('\n').last().toUtf8()).object();
    std::int64_t down = 0;
    // Seven busy minutes, 0 to 50 by tens and then 59, add up to 7209 bytes.
    for (const Frame &f : Frames(60)) down += f.download ? f.len : 0;
    EXPECT_EQ(summary["downloaded_bytes_total"].toDouble(), down);
    QFile db(HistoryDatabasePath(dir.path()));
    ASSERT_TRUE(db.open(QIODevice::ReadOnly));
    // The damaged file must be left byte for byte as it was, neither repaired nor replaced.
    EXPECT_EQ(db.readAll(), junk);
}

// Watches the database from outside while the replay writes, kills the program in the middle and
// then checks that the rows form an unbroken run from the first minute.
TEST_F(HistoryReplay, KillDuringWritingLeavesEveryCompletedMinute)
{
    QTemporaryDir dir;
    const int minutes = 60 * 1440; // sixty days: far longer than the test waits
    WriteCapture(dir.filePath("long.pcap"), Frames(minutes));
    WriteFile(dir.filePath("tarnwick.ini"), kSettings);
    const QString path = HistoryDatabasePath(dir.path());

    QProcess p;
    p.setProcessEnvironment(Utc());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
            {"--headless", "--settings", dir.path(), "--replay", dir.filePath("long.pcap"), "--fast"});
    ASSERT_TRUE(p.waitForStarted());
    // Killed as soon as a few hundred minutes are in, while it goes on writing.
    for (int i = 0; i < 2400 && p.state() == QProcess::Running; ++i) {
        if (QFile::exists(path)) {
            // Opened afresh and read-only in each round and closed again before the pause, so the
            // watcher does not hold on to the database between looks.
            HistoryStore peek(path, false);
            if (peek.Ok() && peek.NewestMinute() >= MinuteKey(300)) break;
        }
        // 2400 rounds of 25 ms limit the waiting to about a minute.
        QThread::msleep(25);
    }
    // A program that had already finished would have closed its database in good order, and the
    // test would prove nothing.
    ASSERT_EQ(p.state(), QProcess::Running) << "the replay ended before it could be killed";
    // This signal cannot be caught, so the program gets no chance to write or close anything more.
    p.kill(); // SIGKILL
    p.waitForFinished();

    HistoryStore store(path, true); // opened for writing: integrity checked, nothing missing
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    const auto rows = store.Query(std::nullopt, std::nullopt, HistoryGrain::Minute);
    ASSERT_GE(rows.size(), 300u);
    std::map<std::int64_t, std::int64_t> down;
    // One minute more than there are rows, because Frames treats its last minute as busy. With 305
    // rows Frames(305) would invent traffic in minute 304, whereas Frames(306) puts the extra
    // frames in minute 305, which no row is compared with.
    for (const Frame &f : Frames(static_cast<int>(rows.size()) + 1))
        if (f.download) down[MinuteKey(static_cast<int>(f.at / 60))] += f.len;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Stops at the first gap, since every row after it would be shifted and fail as well.
        ASSERT_EQ(rows[i].Start, MinuteKey(static_cast<int>(i))) << "a minute is missing";
        EXPECT_EQ(rows[i].Down, down[rows[i].Start]);
        EXPECT_EQ(rows[i].Seconds, i == 0 ? 50 : 60); // only finished minutes; the first began at 00:00:10.5
    }
    const HistoryRow day = store.Query(std::nullopt, std::nullopt, HistoryGrain::Day).front();
    // The first day holds at most 1440 minutes: 500 rows give 500, and 3000 rows give 1440. This
    // shows that the day sums kept step with the minutes up to the kill.
    EXPECT_EQ(day.Minutes, static_cast<int>(std::min<std::size_t>(rows.size(), 1440)));
}

} // namespace
} // namespace tarnwick
