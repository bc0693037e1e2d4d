// A month of a monthly allowance end to end: the headless program replays captures written here
// on the capture's clock (Berlin time, across the billing day and the end of summer time) into a
// settings folder of the test's, in two runs; the second run takes the cycle so far from the
// usage history of the first. Its last tick's figures are the worked figures below.
#include "monitor/core/AllowancePlan.h"

#include <gtest/gtest.h>

#include "support/ReplayCapture.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimeZone>

namespace tarnwick {
namespace {

using test::Frame;

const QTimeZone kBerlin("Europe/Berlin");

double Epoch(const QDateTime &t) { return double(t.toMSecsSinceEpoch()) / 1000.0; }
double Local(int month, int day, int hour, int minute, double second)
{
    return Epoch(QDateTime(QDate(2026, month, day), QTime(hour, minute), kBerlin)) + second;
}

// Each day (local time): free downloads at 00:30 (2 MB), 02:30 (2 MB) and 23:30 (5 MB), outside
// 23:00-07:00; counted downloads at 07:30 (1 MB) and 12:00 (3 MB) and a 400 kB upload at 12:00.
// On 25 October the clocks go back at 03:00: 02:30 comes twice, and so does its free download.
// A 60-byte download at the first and the last second frames the run: both fall in the free hours.
void DayStamps(int month, int day, std::vector<Frame> &out, double t0)
{
    auto add = [&](double at, std::uint32_t len, bool download) { out.push_back({at - t0, len, download}); };
    add(Local(month, day, 0, 30, 0.5), 2000000, true);
    if (month == 10 && day == 25) {
        const double cest = Epoch(QDateTime(QDate(2026, 10, 25), QTime(0, 30), QTimeZone::utc())) + 0.5;
        add(cest, 2000000, true);        // 02:30 summer time
        add(cest + 3600.0, 2000000, true); // 02:30 again, winter time
    } else {
        add(Local(month, day, 2, 30, 0.5), 2000000, true);
    }
    add(Local(month, day, 7, 30, 0.5), 1000000, true);
    add(Local(month, day, 12, 0, 0.5), 3000000, true);
    add(Local(month, day, 12, 0, 10.5), 400000, false);
    add(Local(month, day, 23, 30, 0.5), 5000000, true);
}

// The days from `first` to `last` (inclusive, as (month, day)); t0 is midnight of the first.
void WriteDays(const QString &path, std::pair<int, int> first, std::pair<int, int> last)
{
    const double t0 = Local(first.first, first.second, 0, 0, 0);
    std::vector<Frame> frames{{0.0, 60, true}};
    QDate day(2026, first.first, first.second);
    const QDate end(2026, last.first, last.second);
    for (; day <= end; day = day.addDays(1)) DayStamps(day.month(), day.day(), frames, t0);
    frames.push_back({Local(end.month(), end.day(), 23, 59, 59.0) - t0, 60, true});
    test::WriteCapture(path, frames, static_cast<long>(t0));
}

QByteArray Settings(bool uploads)
{
    return "[System]\nfaprecharge=10000\ntsht=10000000\nfapmaxonp=200000000\nfapmaxoffp=200000000\nuse192=1\n"
           "lastshut=-1\n[Allowance]\nkind=allowance\nallowance=0.13\nbillingday=1\nuploads="
         + QByteArray(uploads ? "1" : "0") + "\nfreehours=23:00-07:00\n";
}

struct Outcome {
    int exitCode = -1;
    QString err;
    QJsonObject summary;
    QString lastLine;
};

Outcome Replay(const QString &folder, const QString &file)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "Europe/Berlin");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"), {"--headless", "--settings", folder, "--replay", file, "--fast"});
    p.waitForFinished(240000);
    Outcome r;
    r.exitCode = p.exitCode();
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed().split('\n');
    r.summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    if (lines.size() > 1) r.lastLine = lines[lines.size() - 2];
    return r;
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

TEST(AllowanceReplay, AMonthAcrossTwoRunsGivesTheWorkedFigures)
{
    ASSERT_TRUE(kBerlin.isValid()) << "the tests need the time zone data (tzdata)";
    QTemporaryDir dir;
    const QString folder = dir.path();
    WriteFile(folder + "/tarnwick.ini", Settings(true));
    // The first run begins two days before the billing day and ends with 12 October; the second
    // goes on from 13 October to the end of the 25th.
    WriteDays(folder + "/a.pcap", {9, 29}, {10, 12});
    WriteDays(folder + "/b.pcap", {10, 13}, {10, 25});

    const Outcome a = Replay(folder, folder + "/a.pcap");
    ASSERT_EQ(a.exitCode, 0) << a.err.toStdString();
    const QJsonObject first = a.summary["allowance"].toObject();
    EXPECT_EQ(first["used_bytes"].toDouble(), 12 * 4400000.0); // 1 to 12 October
    EXPECT_TRUE(first["cycle_start"].toString().startsWith("2026-10-01T00:00:00"));

    const Outcome b = Replay(folder, folder + "/b.pcap");
    ASSERT_EQ(b.exitCode, 0) << b.err.toStdString();
    const QJsonObject m = b.summary["allowance"].toObject();
    // The last tick: 26 October 00:00, 25 days of 4.4 MB counted of 130 MB.
    EXPECT_TRUE(m["cycle_start"].toString().startsWith("2026-10-01T00:00:00"));
    EXPECT_TRUE(m["cycle_end"].toString().startsWith("2026-11-01T00:00:00"));
    EXPECT_TRUE(m["counted_since"].toString().startsWith("2026-10-01T00:00:00"));
    EXPECT_EQ(m["allowance_bytes"].toDouble(), 130000000.0);
    EXPECT_EQ(m["used_bytes"].toDouble(), 110000000.0);
    EXPECT_EQ(m["left_bytes"].toDouble(), 20000000.0);
    EXPECT_EQ(m["used_today_bytes"].toDouble(), 0.0);
    EXPECT_EQ(m["days_left"].toInt(), 6);
    EXPECT_EQ(m["daily_budget_bytes"].toDouble(), 3333333.0); // 20 MB over 26 to 31 October
    EXPECT_FALSE(m["slowed"].toBool());
    // 4.4 MB a day for the six days left: 136.4 MB; the 20 MB left last 4.545 days.
    EXPECT_EQ(m["projected_bytes"].toDouble(), 136400000.0);
    EXPECT_TRUE(m["run_out_at"].toString().startsWith("2026-10-30T13:05")) << m["run_out_at"].toString().toStdString();
    EXPECT_TRUE(b.lastLine.contains("used 0.11 GB of 0.13 GB")) << b.lastLine.toStdString();
    EXPECT_TRUE(b.lastLine.contains("(free hours)")) << b.lastLine.toStdString();
}

TEST(AllowanceReplay, UploadsThatDoNotCountAreLeftOut)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    WriteFile(folder + "/tarnwick.ini", Settings(false));
    WriteDays(folder + "/a.pcap", {10, 1}, {10, 3});
    const Outcome a = Replay(folder, folder + "/a.pcap");
    ASSERT_EQ(a.exitCode, 0) << a.err.toStdString();
    EXPECT_EQ(a.summary["allowance"].toObject()["used_bytes"].toDouble(), 3 * 4000000.0);
    // A settings file without the section is a bucket: no allowance figures at all.
    WriteFile(folder + "/tarnwick.ini", Settings(false).left(Settings(false).indexOf("[Allowance]")));
    const Outcome bucket = Replay(folder, folder + "/a.pcap");
    ASSERT_EQ(bucket.exitCode, 0) << bucket.err.toStdString();
    EXPECT_FALSE(bucket.summary.contains("allowance"));
    EXPECT_TRUE(bucket.lastLine.startsWith("tick ")) << bucket.lastLine.toStdString();
    EXPECT_TRUE(bucket.lastLine.contains("to throttle")) << bucket.lastLine.toStdString();
}

} // namespace
} // namespace tarnwick
