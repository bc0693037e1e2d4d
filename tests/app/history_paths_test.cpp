// `tarnwick history` runs in the small program file that loads no Qt library; the terminal
// program (`tarnwick-monitor history`) still answers it through the history layer. Both must
// print the same bytes, exit status and messages for every form of the command: a table of
// command lines over one history with edge values, and over files that are not a usable history.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/historycli/HistoryCli.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// The defaulted comparison covers the exit code and both streams, so one EXPECT_EQ on two Outputs
// compares everything a run leaves behind. An exitCode of -1 stands for a run that did not end by
// itself.
struct Output {
    int exitCode = -1;
    QByteArray out, err;
    bool operator==(const Output &) const = default;
};

// Starts the named program from the build's binary folder with "history" put before the arguments
// and collects both streams. An empty workDir leaves the child in the test's own working
// directory.
Output RunHistory(const char *program, const QStringList &args, const QString &workDir = QString())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The zone is fixed for the child, so the outcome does not depend on where the test machine
    // stands.
    env.insert("TZ", "UTC");
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/") + QLatin1String(program), QStringList{"history"} + args);
    if (!p.waitForFinished(60000)) p.kill();
    // Qt gives the exit code a meaning only after a normal exit, so a crash is turned into -1
    // instead of being read as a status.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(), p.readAllStandardError()};
}

// Counts whole days by the calendar and then adds the time of day, so no time zone enters into it.
// 2025-12-01 00:00 is day 20423, which gives minute 29409120.
std::int64_t Minute(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDate(1970, 1, 1).daysTo(QDate(y, mo, d)) * 1440 + h * 60 + mi;
}

// Builds a one-minute row whose secondary fields follow from the minute and the download, so rows
// differ from each other yet come out the same on every run.
HistoryRow At(std::int64_t minute, std::int64_t down, std::int64_t up, int seconds = 60)
{
    HistoryRow r;
    r.Start = r.Last = minute;
    r.Down = down;
    r.Up = up;
    r.Bucket = down / 2;
    // The remainder keeps the value between 1000 and 5999. Minute 29409120 leaves 4120 and so
    // gives 5120.
    r.Fill = r.Peak = static_cast<std::int32_t>(1000 + minute % 5000);
    r.Max = 96888422;
    r.Throttle = 64592281;
    r.Seconds = seconds;
    // The divisors 7, 11 and 3 share no factor, so the three kinds of seconds occur alone,
    // together and not at all. Minute 29409120 is divisible by 3 only and gets just the 50
    // off-peak seconds.
    r.ThrottledSeconds = minute % 7 == 0 ? 30 : 0;
    r.CutOffSeconds = minute % 11 == 0 ? 5 : 0;
    r.OffPeakSeconds = minute % 3 == 0 ? 50 : 0;
    return r;
}

// Each test gets its own fixture object and with it a fresh temporary folder, so a test may change
// permissions or files without touching the next one.
class HistoryPaths : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv for as long as it lives, so they must
        // be static. The object is created once and stays until the process ends, and the SQL
        // classes used below need it.
        static int argc = 1;
        static char name[] = "history_paths_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    QTemporaryDir dir;

    // Minutes over a year change and two months, a burst of sizes that round on a half of the
    // last decimal (131072 bytes is 0.125 MB), and amounts past what a double holds exactly.
    void WriteHistory()
    {
        // The store is local to this helper, so it is gone before the programs open the same
        // database.
        HistoryStore store(HistoryDatabasePath(dir.path()), true);
        ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
        std::vector<HistoryRow> rows;
        // Seventy days from 2025-12-01 reach 2026-02-08, with rows at hours 0, 5, 10, 15 and 20,
        // which makes 350 rows. The very first has zero bytes both ways.
        for (int day = 0; day < 70; ++day)
            for (int h = 0; h < 24; h += 5)
                rows.push_back(At(Minute(2025, 12, 1) + day * 1440 + h * 60 + day % 60, 131072LL * (day + h), 393216LL * h + day));
        // Last minute of a day, and a row with 120 seconds instead of 60. The two rows after it
        // lie on the next day, so day sums have to split here.
        rows.push_back(At(Minute(2026, 2, 27, 23, 59), 1000000000LL, 1048576000LL, 120));
        rows.push_back(At(Minute(2026, 2, 28, 0, 1), 100000000000000000LL, 999999999999999999LL));
        // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Both large
        // uploads together still fit in 64 bits.
        rows.push_back(At(Minute(2026, 2, 28, 0, 2), 12345678901234567LL, 9007199254740993LL));
        ASSERT_TRUE(store.Write(rows)) << store.Error().toStdString();
    }
};

TEST_F(HistoryPaths, EveryFormAndSpanPrintsTheSameBytes)
{
    WriteHistory();
    const QString folder = dir.path();
    // The spans include an open one, ends with and without a time, a T as separator, spaces around
    // a date, and a start after the last row, which selects nothing. All of them must be accepted.
    // The same day given for both ends is a valid span too.
    const QStringList spans[] = {
        {},
        {"--from", "2025-12-15"},
        {"--to", "2026-01-10"},
        {"--from", "2026-01-31", "--to", "2026-02-03"},
        {"--from", "2025-12-31 23:00", "--to", "2026-01-01T01:30"},
        {"--from", "2026-02-27 23:59:59", "--to", "2026-02-28 00:03"},
        {"--from", " 2026-01-05 ", "--to", "2026-01-05"},
        {"--from", "2026-03-01"},
        {"--to", "9999-12-31"},
        {"--from", "1970-01-01", "--to", "2026-02-01"},
    };
    // The upper-case spelling is here because it must be accepted like the lower-case one.
    const char *grains[] = {"minute", "hour", "day", "month", "MONTH"};
    const char *formats[] = {"table", "csv", "json"};
    for (const QStringList &span : spans)
        for (const char *by : grains)
            for (const char *format : formats) {
                // Ten spans, five grains and three formats make 150 command lines, each run
                // through both programs.
                const QStringList args = QStringList{"--settings", folder, "--by", by, "--format", format} + span;
                const Output plain = RunHistory("tarnwick", args), layer = RunHistory("tarnwick-monitor", args);
                // Without this check two programs failing in the same way would pass the
                // comparisons below.
                EXPECT_EQ(plain.exitCode, 0) << args.join(' ').toStdString() << plain.err.toStdString();
                EXPECT_EQ(plain.out.toStdString(), layer.out.toStdString()) << args.join(' ').toStdString();
                EXPECT_EQ(plain.err.toStdString(), layer.err.toStdString()) << args.join(' ').toStdString();
                EXPECT_EQ(plain.exitCode, layer.exitCode) << args.join(' ').toStdString();
            }
    // The default form, and a relative settings folder.
    const Output plain = RunHistory("tarnwick", {"--settings", "."}, folder), layer = RunHistory("tarnwick-monitor", {"--settings", "."}, folder);
    // The dot is resolved against the working directory handed to RunHistory, so both programs
    // must find the same history through it.
    EXPECT_EQ(plain, layer) << plain.out.toStdString() << layer.out.toStdString();
}

// Only agreement between the two programs is tested here, not the wording or a particular exit
// status.
TEST_F(HistoryPaths, BadArgumentsAndUnusableFilesSayTheSame)
{
    WriteHistory();
    const QString good = dir.path();
    QTemporaryDir other;
    // Makes a subfolder for one case and returns its path, so every unusable history sits in a
    // settings folder of its own.
    auto folder = [&](const QString &name) {
        const QString path = other.filePath(name);
        QDir().mkpath(path);
        return path;
    };
    // The file is closed when the lambda returns, so its bytes are on disk before a program looks
    // at it.
    auto write = [&](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    QByteArray junk(4096, '\0');
    // A fixed formula instead of random bytes gives the same junk on every run. The first byte is
    // 0, so it cannot be taken for the header of an SQLite file.
    for (int i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) ^ (i >> 3));
    write(HistoryDatabasePath(folder("junk")), junk);
    // SQLite accepts a file of zero bytes as a database without tables, so this case differs from
    // junk.
    write(HistoryDatabasePath(folder("empty")), QByteArray());
    // Puts a directory where the database file is expected: the path exists but cannot be opened
    // as a file.
    QDir().mkpath(HistoryDatabasePath(folder("directory")));
    folder("none");
    {
        // Another program's database, one of a newer Tarnwick, and ours without its tables.
        const char *const setups[][2] = {{"foreign", "CREATE TABLE t (a)"},
                                         {"newer", "PRAGMA application_id=1414680136"},
                                         {"tableless", "PRAGMA application_id=1414680136"}};
        for (const auto &s : setups) {
            // The case name serves as connection name and as folder name. A named connection
            // leaves Qt's default one alone.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", s[0]);
            db.setDatabaseName(HistoryDatabasePath(folder(s[0])));
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(s[1]));
            // The version is raised only for this case, since its first statement is the same as
            // that of the tableless one.
            if (QByteArray(s[0]) == "newer") {
                ASSERT_TRUE(q.exec("PRAGMA user_version=7"));
                ASSERT_TRUE(q.exec("CREATE TABLE day (t)"));
            }
            if (QByteArray(s[0]) == "tableless") {
                ASSERT_TRUE(q.exec("CREATE TABLE other (t)"));
            }
            // The query and the handle must let go of the connection before removeDatabase,
            // otherwise Qt warns that it is still in use.
            q = QSqlQuery();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(s[0]);
        }
    }
    // Next to malformed dates there are well-formed ones that do not exist, such as February 29 of
    // 2025. The last entry is a roundabout path to the folder "none", so any message showing a
    // path must show it alike.
    const QStringList cases[] = {
        {"--settings", good, "--from", "2025-13-01"},
        {"--settings", good, "--from", "2025-02-29"},
        {"--settings", good, "--from", "0000-01-01"},
        {"--settings", good, "--from", "2025-01-01 24:00"},
        {"--settings", good, "--from", "2025-01-01 10:60"},
        {"--settings", good, "--from", "2025-01-01 10:00:60"},
        {"--settings", good, "--from", "2025-1-01"},
        {"--settings", good, "--from", "2025-01-01x"},
        {"--settings", good, "--from", ""},
        {"--settings", good, "--to", "yesterday"},
        {"--settings", good, "--from", "2025-12-16", "--to", "2025-12-15 10:00"},
        {"--settings", good, "--from", "2025-12-16", "--to", "2025-12-16 00:00"},
        {"--settings", good, "--by", "week"},
        {"--settings", good, "--by", ""},
        {"--settings", good, "--format", "xml"},
        {"--settings", good, "--format", "JSON"},
        {"--settings", good, "--from"},
        {"--settings", good, "--bogus"},
        {"--settings", good, "--help"},
        {"-h"},
        {"--bogus", "--help"},
        {"--settings", other.filePath("missing")},
        {"--settings", HistoryDatabasePath(good)},
        {"--settings", other.filePath("none")},
        {"--settings", other.filePath("junk")},
        {"--settings", other.filePath("empty")},
        {"--settings", other.filePath("directory")},
        {"--settings", other.filePath("foreign")},
        {"--settings", other.filePath("newer")},
        {"--settings", other.filePath("tableless")},
        {"--settings", other.filePath("tableless"), "--by", "minute"},
        {"--settings", other.path() + "/./none/../none//"},
    };
    for (const QStringList &args : cases) {
        const Output plain = RunHistory("tarnwick", args), layer = RunHistory("tarnwick-monitor", args);
        // At least one stream must carry text. Two programs that both said nothing would otherwise
        // count as equal.
        EXPECT_NE(plain.err.isEmpty() && plain.out.isEmpty(), true) << args.join(' ').toStdString();
        EXPECT_EQ(plain.exitCode, layer.exitCode) << args.join(' ').toStdString();
        EXPECT_EQ(plain.out.toStdString(), layer.out.toStdString()) << args.join(' ').toStdString();
        EXPECT_EQ(plain.err.toStdString(), layer.err.toStdString()) << args.join(' ').toStdString();
    }
}

// A history in a folder this user cannot write (no index file beside it) is read all the same.
TEST_F(HistoryPaths, AHistoryInAFolderThatCannotBeWrittenIsRead)
{
    WriteHistory();
    // The write permission goes only after the history exists. It is given back before the results
    // are checked, so the temporary folder can be deleted even when an expectation fails.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    const QStringList args = {"--settings", dir.path(), "--by", "month", "--format", "csv"};
    const Output plain = RunHistory("tarnwick", args), layer = RunHistory("tarnwick-monitor", args);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_EQ(plain, layer) << plain.err.toStdString() << layer.err.toStdString();
    // Equal results could also be equal refusals, so success is demanded separately.
    EXPECT_EQ(plain.exitCode, 0) << plain.err.toStdString();
}

// The number forms, value by value, against the history layer's own (MB with two decimals and the
// JSON numbers of byte counts), over the values where rounding and notation change.
TEST(HistoryNumbers, MegabytesAndJsonNumbersAreTheHistoryLayers)
{
    // 131072, 393216, 655360 and 917504 bytes are 0.125, 0.375, 0.625 and 0.875 MB, exact ties at
    // two decimals, while 1048575 lies just below 1 MB. The values around 2^53 and those with long
    // runs of zeros test the JSON notation.
    const std::int64_t values[] = {0, 1, -1, 131072, 393216, 655360, 917504, -131072, -131073, 1048575, 1048576,
                                   1000000000LL, 1048576000LL, 123456789012LL, 100000000000000000LL, 1LL << 53,
                                   (1LL << 53) + 1, -(1LL << 53) - 2, 9223372036854775807LL, 12345678901234567LL,
                                   999999999999999999LL, 10000000000000000LL, 120000000000000000LL, 1500000};
    for (std::int64_t v : values) {
        // A single row is used, so the total equals the value itself and even the largest 64-bit
        // number cannot overflow a sum.
        const QStringList table = HistoryTable({HistoryRow{0, v}}, HistoryGrain::Day).split('\n');
        const std::string cli = cli::Table({cli::Row{0, v}}, cli::Query{});
        EXPECT_EQ(table.join('\n').toStdString(), cli) << v;
        HistoryQuery q;
        EXPECT_EQ(HistoryJson({HistoryRow{0, v}}, q).toStdString(), cli::Json({cli::Row{0, v}}, cli::Query{})) << v;
    }
}

} // namespace
} // namespace tarnwick
