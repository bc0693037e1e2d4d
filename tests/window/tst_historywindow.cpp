// The history window over a generated year of use: the spans it shows by day, week and month, the
// table and totals that go with them, what it shows without a history, and the monitor window's
// menu item that opens it. With TARNWICK_SCREENSHOT_DIR set, pictures of it go there.
#include "monitor/core/Core.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/window/Guiunit.h"
#include "monitor/window/HistoryWindow.h"

#include <QAction>
#include <QChartView>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineSeries>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace tarnwick;

namespace {

const QDate kLastDay(2026, 12, 15);

std::int64_t MinuteOf(const QDate &d) { return QDate(1970, 1, 1).daysTo(d) * 1440; }

// A year of a satellite household: evenings and weekends busy, a downloaded update now and then
// that throttles the link, the off-peak night used for big downloads. Every minute of the last
// month; before that one minute an hour carries the hour's traffic, as the hour table would.
void GenerateYear(const QString &path)
{
    HistoryStore store(path, true);
    QVERIFY2(store.Ok(), qPrintable(store.Error()));
    const std::int32_t max = 96888422, throttle = 64592281, recharge = 4096;
    double fill = 0;
    for (QDate day = kLastDay.addDays(-364); day <= kLastDay; day = day.addDays(1)) {
        const bool recent = day >= QDate(kLastDay.year(), kLastDay.month(), 1);
        const bool weekend = day.dayOfWeek() >= 6;
        const int dayNumber = static_cast<int>(kLastDay.addDays(-364).daysTo(day));
        std::vector<HistoryRow> minutes;
        for (int h = 0; h < 24; ++h) {
            const bool offPeak = h >= 2 && h < 8;
            double perMinute = 6.0e4 * (1.0 + std::sin((h - 14) / 24.0 * 2 * M_PI)) * (weekend ? 1.6 : 1.0);
            if (h >= 19 && h <= 22) perMinute *= 2.5;
            if (offPeak && dayNumber % 9 == 0) perMinute = 3.0e6;   // a night download
            if (h == 20 && dayNumber % 11 == 5) perMinute = 1.6e6;  // an evening update: throttled
            perMinute *= 0.8 + 0.4 * std::fabs(std::sin(dayNumber * 1.7 + h));
            for (int m = 0; m < 60; m += recent ? 1 : 60) {
                const double down = recent ? perMinute : perMinute * 60;
                const double seconds = recent ? 60 : 3600;
                const std::int32_t limit = offPeak ? 267386880 : max;
                fill = std::clamp(fill + down - recharge * seconds, 0.0, static_cast<double>(limit));
                HistoryRow r;
                r.Start = r.Last = MinuteOf(day) + h * 60 + m;
                r.Down = static_cast<std::int64_t>(down);
                r.Up = static_cast<std::int64_t>(down * 0.07);
                r.Bucket = r.Down;
                r.Fill = r.Peak = static_cast<std::int32_t>(fill);
                r.Max = limit;
                r.Throttle = throttle;
                r.Seconds = 60;
                r.ThrottledSeconds = fill > throttle ? 60 : 0;
                r.CutOffSeconds = fill > limit - 1000000 ? 60 : 0;
                r.OffPeakSeconds = offPeak ? 60 : 0;
                minutes.push_back(r);
            }
        }
        QVERIFY2(store.Write(minutes), qPrintable(store.Error()));
    }
}

QString Cell(QTableWidget *grid, int row, int column) { return grid->item(row, column)->text(); }

} // namespace

class TestHistoryWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void spansOfADayAWeekAndAMonth_data();
    void spansOfADayAWeekAndAMonth();
    void withoutHistoryItSaysSo();
    void toolsMenuOpensIt();
    void screenshots();

private:
    QTemporaryDir dir;
    QString path;
};

void TestHistoryWindow::initTestCase()
{
    path = HistoryDatabasePath(dir.path());
    GenerateYear(path);
}

void TestHistoryWindow::spansOfADayAWeekAndAMonth_data()
{
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("firstPeriod");
    QTest::addColumn<int>("periods");
    QTest::newRow("a day by hour, levels by minute") << int(HistoryZoom::Day) << kLastDay << "2026-12-15 00:00" << 24;
    QTest::newRow("a week from Monday") << int(HistoryZoom::Week) << QDate(2026, 12, 10) << "2026-12-07" << 7;
    QTest::newRow("a month by day") << int(HistoryZoom::Month) << QDate(2026, 2, 14) << "2026-02-01" << 28;
    QTest::newRow("a month before the history began") << int(HistoryZoom::Month) << QDate(2025, 11, 3) << "2025-11-01" << 30;
}

void TestHistoryWindow::spansOfADayAWeekAndAMonth()
{
    QFETCH(int, zoom);
    QFETCH(QDate, date);
    QFETCH(QString, firstPeriod);
    QFETCH(int, periods);

    THistoryWindow w(path);
    w.Reload();
    QCOMPARE(w.Date(), kLastDay); // opens on the latest day recorded
    w.ShowSpan(static_cast<HistoryZoom>(zoom), date);
    auto *grid = w.findChild<QTableWidget *>("StringGrid1");
    QCOMPARE(grid->rowCount(), periods);
    QCOMPARE(Cell(grid, 0, 0), firstPeriod);

    // The table and the totals are the store's figures for the same span.
    HistoryStore store(path, false);
    const auto [from, to] = w.Span();
    const HistoryRow total = SumRows(store.Query(from, to, HistoryGrain::Day));
    double down = 0;
    int throttled = 0;
    for (int i = 0; i < periods; ++i) {
        down += Cell(grid, i, 1).toDouble();
        throttled += Cell(grid, i, 5).toInt();
    }
    QVERIFY(std::fabs(down - total.Down / 1048576.0) < 0.01 * periods);
    QCOMPARE(throttled, total.ThrottledMinutes);
    QVERIFY(w.findChild<QLabel *>("Label2")->text().contains(QString::number(total.Down / 1048576.0, 'f', 2)));
    QVERIFY(w.findChild<QLabel *>("Label3")->text().contains(QStringLiteral("Throttled: %1 minutes").arg(total.ThrottledMinutes)));

    // The level chart: the fill and both limits, point for point.
    const auto lines = w.findChild<QChartView *>("Chart2")->chart()->series();
    QCOMPARE(lines.size(), 3);
    const qsizetype points = static_cast<QLineSeries *>(lines[0])->count();
    for (QAbstractSeries *s : lines) QCOMPARE(static_cast<QLineSeries *>(s)->count(), points);
    if (total.Minutes > 0) QVERIFY(points > 0);
    if (zoom == int(HistoryZoom::Day)) QCOMPARE(points, 1440);
}

void TestHistoryWindow::withoutHistoryItSaysSo()
{
    QTemporaryDir empty;
    THistoryWindow w(HistoryDatabasePath(empty.path()));
    w.Reload();
    QVERIFY(w.findChild<QLabel *>("Label2")->text().contains("no usage history has been recorded yet"));
    QCOMPARE(w.findChild<QTableWidget *>("StringGrid1")->rowCount(), 24);
    QVERIFY(!QFile::exists(HistoryDatabasePath(empty.path()))); // looking never creates one
}

void TestHistoryWindow::toolsMenuOpensIt()
{
    SetSettingsDirectory(dir.path());
    MonitorState state;
    TfrmGui gui(state);
    auto *action = gui.findChild<QAction *>("History1");
    QVERIFY(action);
    action->trigger();
    action->trigger(); // a second time brings the same window to the front
    const auto windows = gui.findChildren<THistoryWindow *>();
    QCOMPARE(windows.size(), 1);
    QVERIFY(windows[0]->isVisible());
    QVERIFY(windows[0]->isWindow());
    QCOMPARE(windows[0]->Date(), kLastDay);
    SetSettingsDirectory(QString());
}

void TestHistoryWindow::screenshots()
{
    QTemporaryDir temp;
    QString folder = qEnvironmentVariable("TARNWICK_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = temp.path();
    QVERIFY(QDir().mkpath(folder));
    THistoryWindow w(path);
    w.Reload();
    w.show();
    const struct {
        HistoryZoom zoom;
        QDate date;
        const char *name;
    } shots[] = {
        {HistoryZoom::Day, QDate(2026, 12, 12), "history-day.png"},
        {HistoryZoom::Week, QDate(2026, 12, 10), "history-week.png"},
        {HistoryZoom::Month, QDate(2026, 12, 15), "history-month.png"},
    };
    for (const auto &s : shots) {
        w.ShowSpan(s.zoom, s.date);
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(); // the new charts' layout
        const QImage shot = w.grab().toImage();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(QDir(folder).filePath(s.name)));
    }
}

QTEST_MAIN(TestHistoryWindow)
#include "tst_historywindow.moc"
