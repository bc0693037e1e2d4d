// The usage history's costs: what a tick pays to hand its figures over (the recorder's Add), the
// write of one minute (one transaction: the minute, its hour and its day), the queries the window
// and the command make on two years of history, the history window's opening (for the bucket and
// for a monthly allowance), and the file's size.
//
// The two years are what retention leaves after two years of use: every minute of the last 14
// days, every hour of two years, every day. Older minutes are generated one per hour, which gives
// the hour and day tables the rows two years of minutes would.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/window/HistoryWindow.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QFileInfo>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

const QDate kLastDay(2026, 12, 15);
constexpr int kDays = 730;

std::int64_t MinuteOf(const QDate &d) { return QDate(1970, 1, 1).daysTo(d) * 1440; }

HistoryRow Row(std::int64_t minute, int h)
{
    HistoryRow r;
    r.Start = r.Last = minute;
    r.Down = 150000 + 90000 * h;
    r.Up = r.Down / 14;
    r.Bucket = r.Down;
    r.Fill = r.Peak = static_cast<std::int32_t>(20000000 + 1000 * (minute % 40000));
    r.Max = 96888422;
    r.Throttle = 64592281;
    r.Seconds = 60;
    r.ThrottledSeconds = h == 20 ? 60 : 0;
    r.OffPeakSeconds = h >= 2 && h < 8 ? 60 : 0;
    return r;
}

struct TwoYears {
    QTemporaryDir dir;
    QString path;
    qint64 bytes = 0;
    // In a folder of its own, or in `folder` (left there, for timing the command from outside).
    explicit TwoYears(const QString &folder = QString())
    {
        path = HistoryDatabasePath(folder.isEmpty() ? dir.path() : folder);
        HistoryStore store(path, true);
        for (QDate day = kLastDay.addDays(1 - kDays); day <= kLastDay; day = day.addDays(1)) {
            const bool recent = day > kLastDay.addDays(-14);
            std::vector<HistoryRow> rows;
            for (int h = 0; h < 24; ++h)
                for (int m = 0; m < 60; m += recent ? 1 : 60) rows.push_back(Row(MinuteOf(day) + h * 60 + m, h));
            store.Write(rows);
        }
        store.ApplyRetention(MinuteOf(kLastDay) + 1439, HistoryRetention{});
    }
};

TwoYears &Data()
{
    static TwoYears data;
    return data;
}

void BM_RecorderAddTick(benchmark::State &st)
{
    QTemporaryDir dir;
    HistoryRecorder recorder(dir.path(), HistorySettings{}, nullptr, [](const QString &) {});
    TickResult r;
    r.Now = 46372.5;
    r.Frames.TickDownBytes = 12000;
    r.FapBytes = 3000000;
    for (auto _ : st) {
        r.Now += 1.0 / 86400; // a minute is handed to the writer every 60th tick
        recorder.Add(r);
    }
}
BENCHMARK(BM_RecorderAddTick);

void BM_WriteMinute(benchmark::State &st)
{
    HistoryStore store(Data().path, true);
    std::int64_t minute = MinuteOf(kLastDay.addDays(1)) + 100000 * std::int64_t(st.iterations() % 7);
    for (auto _ : st) store.Write({Row(minute++, 12)});
}
BENCHMARK(BM_WriteMinute)->UseRealTime();

void Query(benchmark::State &st, std::int64_t from, std::int64_t to, HistoryGrain grain, std::size_t expected)
{
    HistoryStore store(Data().path, false);
    std::size_t n = 0;
    for (auto _ : st) {
        n = store.Query(from, to, grain).size();
        benchmark::DoNotOptimize(n);
    }
    if (n < expected) st.SkipWithError("fewer rows than two years of use give");
}

void BM_QueryDayByMinute(benchmark::State &st)
{
    Query(st, MinuteOf(kLastDay), MinuteOf(kLastDay) + 1440, HistoryGrain::Minute, 1440);
}
BENCHMARK(BM_QueryDayByMinute)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueryMonthByHour(benchmark::State &st)
{
    Query(st, MinuteOf(QDate(2026, 11, 1)), MinuteOf(QDate(2026, 12, 1)), HistoryGrain::Hour, 720);
}
BENCHMARK(BM_QueryMonthByHour)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueryTwoYearsByDay(benchmark::State &st)
{
    Query(st, MinuteOf(kLastDay.addDays(1 - kDays)), MinuteOf(kLastDay.addDays(1)), HistoryGrain::Day, kDays);
}
BENCHMARK(BM_QueryTwoYearsByDay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HistoryWindowOpen(benchmark::State &st)
{
    Data();
    for (auto _ : st) {
        THistoryWindow w(Data().path);
        w.Reload();
        w.ShowSpan(HistoryZoom::Month, kLastDay);
        benchmark::DoNotOptimize(w.Span());
    }
}
BENCHMARK(BM_HistoryWindowOpen)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same in a monthly allowance's terms: a billing cycle (its days read from the minutes and
// hours kept, the free hours applied), and a year of billing cycles from the hour rows.
void BM_HistoryWindowOpenAllowance(benchmark::State &st)
{
    Data();
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 100 * kBytesPerGb;
    plan.BillingDay = 15;
    plan.Free = *ParseFreeHours(QStringLiteral("02:00-08:00"));
    for (auto _ : st) {
        THistoryWindow w(Data().path);
        w.SetPlan(plan);
        w.Reload();
        w.ShowSpan(st.range(0) ? HistoryZoom::Year : HistoryZoom::Month, kLastDay);
        benchmark::DoNotOptimize(w.Span());
    }
}
BENCHMARK(BM_HistoryWindowOpenAllowance)->ArgName("year")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DatabaseSize(benchmark::State &st)
{
    for (auto _ : st) benchmark::DoNotOptimize(Data().path);
    // After a checkpoint everything is in the main file.
    { HistoryStore(Data().path, true).ApplyRetention(MinuteOf(kLastDay) + 1439, HistoryRetention{}); }
    const qint64 bytes = QFileInfo(Data().path).size() + QFileInfo(Data().path + "-wal").size();
    st.counters["bytes_two_years"] = static_cast<double>(bytes);
    st.counters["bytes_per_year"] = static_cast<double>(bytes) / 2.0;
}
BENCHMARK(BM_DatabaseSize)->Iterations(1);

// Wall clock of one run of a program, process start included, its output thrown away.
double RunMs(const QString &program, const QStringList &args)
{
    const QByteArray exe = QFile::encodeName(program);
    std::vector<QByteArray> owned{exe};
    for (const QString &a : args) owned.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.constData(), &actions, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `tarnwick history --by day` over the two years against the sqlite3 command-line program running
// the same query on the same file: 20 runs of each, taken in turns so that a busy spell of the
// machine falls on both, medians compared.
void BM_HistoryCommandAgainstSqlite3(benchmark::State &st)
{
    const QString tarnwick = QCoreApplication::applicationDirPath() + QStringLiteral("/tarnwick");
    // The same command answered by the terminal program through the history layer (Qt SQL).
    const QString monitor = QCoreApplication::applicationDirPath() + QStringLiteral("/tarnwick-monitor");
    const QString sqlite3 = QStringLiteral("/usr/bin/sqlite3");
    if (!QFileInfo(tarnwick).isExecutable() || !QFileInfo(sqlite3).isExecutable()) {
        st.SkipWithError("needs bin/tarnwick and /usr/bin/sqlite3 (scripts/install-deps.sh --tests)");
        return;
    }
    const QString folder = QFileInfo(Data().path).absolutePath();
    const std::int64_t from = MinuteOf(kLastDay.addDays(1 - kDays)), to = MinuteOf(kLastDay.addDays(1));
    const QStringList command = {"history", "--settings", folder, "--by", "day", "--format", "csv",
                                 "--from", kLastDay.addDays(1 - kDays).toString(Qt::ISODate),
                                 "--to", kLastDay.toString(Qt::ISODate)};
    const QStringList query = {"-readonly", "-csv", "-header", Data().path,
                               QStringLiteral("SELECT t, down, up, bucket, fill, peak, max, throttle, throttled, cutoff, "
                                              "throttled_minutes, cutoff_minutes, offpeak_minutes, minutes, seconds "
                                              "FROM day WHERE t >= %1 AND t < %2 ORDER BY t")
                                   .arg(from)
                                   .arg(to)};
    std::vector<double> ours, theirs, layer;
    for (auto _ : st) {
        for (int i = 0; i < 20; ++i) {
            ours.push_back(RunMs(tarnwick, command));
            theirs.push_back(RunMs(sqlite3, query));
            if (QFileInfo(monitor).isExecutable()) layer.push_back(RunMs(monitor, command));
        }
    }
    if (std::count(ours.begin(), ours.end(), -1.0) || std::count(theirs.begin(), theirs.end(), -1.0)) {
        st.SkipWithError("a run failed");
        return;
    }
    st.counters["tarnwick_ms"] = Median(ours);
    st.counters["sqlite3_ms"] = Median(theirs);
    st.counters["ratio"] = Median(ours) / Median(theirs);
    if (!layer.empty()) st.counters["qt_path_ms"] = Median(layer);
}
BENCHMARK(BM_HistoryCommandAgainstSqlite3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // history_bench --write-history DIR: the two years into DIR/tarnwick-history.db, for timing
    // `tarnwick history` against sqlite3 from outside (bench/history_command.sh).
    if (argc == 3 && QByteArray(argv[1]) == "--write-history") {
        TwoYears data(QFile::decodeName(argv[2]));
        return QFileInfo::exists(data.path) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
