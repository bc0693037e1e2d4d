// The history window over a generated year of use: the spans it shows by day, week, month and
// year, the table and totals that go with them, the same history in a monthly allowance's terms
// (billing cycles, use against the allowance and the daily budget, nothing of the bucket), what it
// shows without data, and the monitor window's menu item that opens it. With
// TARNWICK_SCREENSHOT_DIR set, pictures of it go there.
#include "monitor/core/Core.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/window/Guiunit.h"
#include "monitor/window/HistoryWindow.h"

#include <QAction>
#include <QChartView>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QBarSeries>
#include <QBarSet>
#include <QValueAxis>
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

QString Cell(QTableWidget *grid, int row, int column)
{
    const QTableWidgetItem *item = grid->item(row, column);
    return item ? item->text() : QString();
}

QString Header(QTableWidget *grid, int column) { return grid->horizontalHeaderItem(column)->text(); }

// The bytes of a column's unit, from its header ("Down GB").
double UnitOf(QTableWidget *grid, int column)
{
    return Header(grid, column).endsWith("GB") ? 1073741824.0 : 1048576.0;
}

// An allowance's figures are in decimal units: GB from 10^9 bytes on, MB below.
double DecimalUnit(QTableWidget *grid, int column) { return Header(grid, column).endsWith("GB") ? 1e9 : 1e6; }
QString Figure(double bytes)
{
    return bytes >= 1e9 ? QString::number(bytes / 1e9, 'f', 2) + " GB" : QString::number(bytes / 1e6, 'f', 2) + " MB";
}

QStringList SeriesNames(THistoryWindow &w, const char *chart)
{
    QStringList names;
    for (QAbstractSeries *s : w.findChild<QChartView *>(chart)->chart()->series()) names << s->name();
    return names;
}

// 10 GB billed on the 15th; the night's 02:00-08:00 is free; uploads do not count.
AllowancePlan Plan()
{
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 10 * kBytesPerGb;
    plan.BillingDay = 15;
    plan.UploadsCount = false;
    plan.Free = *ParseFreeHours("02:00-08:00");
    return plan;
}

// What counted in [from, to) under Plan(), from the hour rows: downloads outside the free hours.
std::int64_t CountedFromHours(const QString &path, std::int64_t from, std::int64_t to)
{
    HistoryStore store(path, false);
    std::int64_t counted = 0;
    for (const HistoryRow &r : store.Query(from, to, HistoryGrain::Hour)) {
        const std::int64_t hour = (r.Start % 1440) / 60;
        if (hour < 2 || hour >= 8) counted += r.Down;
    }
    return counted;
}

// The value axis of a chart: from 0 to a whole number of round steps.
void VerifyRoundAxis(THistoryWindow &w, const char *chart)
{
    const auto axes = w.findChild<QChartView *>(chart)->chart()->axes(Qt::Vertical);
    QCOMPARE(axes.size(), 1);
    auto *axis = qobject_cast<QValueAxis *>(axes[0]);
    QVERIFY(axis);
    QCOMPARE(axis->min(), 0.0);
    const double step = axis->max() / (axis->tickCount() - 1);
    const double power = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
    const double mantissa = step / power;
    bool round = false;
    for (double m : {1.0, 2.0, 2.5, 5.0}) round = round || std::fabs(mantissa - m) < 1e-6;
    QVERIFY2(round, qPrintable(QStringLiteral("%1: step %2").arg(chart).arg(step)));
}

} // namespace

class TestHistoryWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void spansOfADayAWeekAndAMonth_data();
    void spansOfADayAWeekAndAMonth();
    void withoutHistoryItSaysSo();
    void aGapHasNoData();
    void allowanceInItsOwnTerms_data();
    void allowanceInItsOwnTerms();
    void allowanceYearByBillingCycle();
    void roundAxisSteps_data();
    void roundAxisSteps();
    void escapeCloses();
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
    QTest::newRow("a year by month") << int(HistoryZoom::Year) << QDate(2026, 6, 3) << "2026-01" << 12;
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
    const double unit = UnitOf(grid, 1);
    for (int i = 0; i < periods; ++i) {
        down += Cell(grid, i, 1).toDouble();
        throttled += Cell(grid, i, 5).toInt();
    }
    QVERIFY(std::fabs(down - total.Down / unit) < 0.01 * periods);
    QCOMPARE(throttled, total.ThrottledMinutes);
    if (total.Minutes == 0) {
        QCOMPARE(Cell(grid, 0, 1), QStringLiteral("no data"));
        QCOMPARE(w.findChild<QLabel *>("Label2")->text(), QStringLiteral("No data for this span"));
        return;
    }
    // Large figures in GB, small ones in MB.
    const double totalUnit = std::max(total.Down, total.Up) >= 1073741824 ? 1073741824.0 : 1048576.0;
    QVERIFY(w.findChild<QLabel *>("Label2")->text().contains(
        QString::number(total.Down / totalUnit, 'f', 2) + (totalUnit > 1048576.0 ? " GB" : " MB")));
    QVERIFY(w.findChild<QLabel *>("Label3")->text().contains(QStringLiteral("Throttled: %1 minutes").arg(total.ThrottledMinutes)));
    VerifyRoundAxis(w, "Chart1");
    VerifyRoundAxis(w, "Chart2");

    if (zoom == int(HistoryZoom::Year)) {
        // A year shows its minutes of restriction per month, as the table does.
        const auto bars = w.findChild<QChartView *>("Chart2")->chart()->series();
        QCOMPARE(bars.size(), 1);
        QBarSet *perMonth = static_cast<QBarSeries *>(bars[0])->barSets().at(0);
        QCOMPARE(perMonth->label(), QStringLiteral("Throttled minutes"));
        for (int i = 0; i < periods; ++i) QCOMPARE(perMonth->at(i), Cell(grid, i, 5).toDouble());
        return;
    }

    // The level chart: the fill and both limits, point for point.
    const auto lines = w.findChild<QChartView *>("Chart2")->chart()->series();
    QCOMPARE(lines.size(), 3);
    QCOMPARE(SeriesNames(w, "Chart2"), (QStringList{"Bucket level", "Throttle limit", "Cut-off limit"}));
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

// Tarnwick not running from 01:00 to 02:00: the table says so, and the level line has a gap
// there instead of a line across it.
void TestHistoryWindow::aGapHasNoData()
{
    QTemporaryDir gap;
    const QString file = HistoryDatabasePath(gap.path());
    {
        HistoryStore store(file, true);
        std::vector<HistoryRow> minutes;
        for (int m : {0, 2 * 60})
            for (int i = 0; i < 60; ++i) {
                HistoryRow r;
                r.Start = r.Last = MinuteOf(kLastDay) + m + i;
                r.Down = r.Bucket = 1000000;
                r.Fill = r.Peak = 5000000 + i * 100000;
                r.Max = 96888422;
                r.Throttle = 64592281;
                r.Seconds = 60;
                minutes.push_back(r);
            }
        QVERIFY(store.Write(minutes));
    }
    THistoryWindow w(file);
    w.Reload();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *grid = w.findChild<QTableWidget *>("StringGrid1");
    QCOMPARE(Cell(grid, 0, 1), QStringLiteral("57.22"));
    QCOMPARE(Cell(grid, 1, 1), QStringLiteral("no data"));
    QCOMPARE(Cell(grid, 2, 1), QStringLiteral("57.22"));
    const auto lines = w.findChild<QChartView *>("Chart2")->chart()->series();
    QCOMPARE(lines.size(), 6); // two runs of the three lines
    for (QAbstractSeries *s : lines) QCOMPARE(static_cast<QLineSeries *>(s)->count(), 60);
    const auto markers = w.findChild<QChartView *>("Chart2")->chart()->legend()->markers();
    QCOMPARE(std::count_if(markers.begin(), markers.end(), [](QLegendMarker *m) { return m->isVisible(); }), 3);
}

void TestHistoryWindow::allowanceInItsOwnTerms_data()
{
    QTest::addColumn<int>("zoom");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("firstPeriod");
    QTest::addColumn<int>("periods");
    QTest::addColumn<QString>("limitSeries"); // the use's limit over the bars
    QTest::newRow("the billing cycle is the month") << int(HistoryZoom::Month) << QDate(2026, 12, 10) << "2026-11-15" << 30
                                                    << "Daily budget";
    QTest::newRow("a week across the billing day") << int(HistoryZoom::Week) << QDate(2026, 12, 15) << "2026-12-14" << 7
                                                   << "Daily budget";
    QTest::newRow("a day against its budget") << int(HistoryZoom::Day) << QDate(2026, 12, 12) << "2026-12-12 00:00" << 24
                                              << "";
}

void TestHistoryWindow::allowanceInItsOwnTerms()
{
    QFETCH(int, zoom);
    QFETCH(QDate, date);
    QFETCH(QString, firstPeriod);
    QFETCH(int, periods);
    QFETCH(QString, limitSeries);

    THistoryWindow w(path);
    w.SetPlan(Plan());
    w.Reload();
    w.ShowSpan(static_cast<HistoryZoom>(zoom), date);
    QCOMPARE(w.findChild<QComboBox *>("ComboBox1")->itemText(int(HistoryZoom::Month)), QStringLiteral("Billing cycle"));
    auto *grid = w.findChild<QTableWidget *>("StringGrid1");
    QCOMPARE(grid->rowCount(), periods);
    QCOMPARE(Cell(grid, 0, 0), firstPeriod);

    // Nothing of the bucket: no level, no limits, no minutes of restriction.
    const QStringList names = SeriesNames(w, "Chart1") + SeriesNames(w, "Chart2");
    for (const char *bucket : {"Bucket level", "Throttle limit", "Cut-off limit"}) QVERIFY(!names.contains(bucket));
    for (int c = 0; c < grid->columnCount(); ++c) {
        QVERIFY(!Header(grid, c).contains("min"));
        QVERIFY(!Header(grid, c).contains("Bucket"));
    }
    for (const char *label : {"Label2", "Label3"}) {
        const QString text = w.findChild<QLabel *>(label)->text();
        QVERIFY2(!text.contains("Throttled") && !text.contains("Cut off") && !text.contains("bucket"), qPrintable(text));
    }
    if (!limitSeries.isEmpty()) QVERIFY(SeriesNames(w, "Chart1").contains(limitSeries));
    QCOMPARE(SeriesNames(w, "Chart2").size(), 2); // the use as it grew, and its limit

    // The use is what the plan counts: downloads outside the free hours, in decimal units (a
    // day's hours in MB, days beside the allowance in GB).
    QCOMPARE(Header(grid, 1), zoom == int(HistoryZoom::Day) ? QStringLiteral("Used MB") : QStringLiteral("Used GB"));
    const auto [from, to] = w.Span();
    const double counted = double(CountedFromHours(path, from, to));
    const double expected = counted / DecimalUnit(grid, 1);
    double used = 0;
    for (int i = 0; i < periods; ++i) used += Cell(grid, i, 1).toDouble();
    QVERIFY2(std::fabs(used - expected) < 0.005 * periods, qPrintable(QStringLiteral("%1 / %2").arg(used).arg(expected)));
    QVERIFY(w.findChild<QLabel *>("Label2")->text().contains(Figure(counted) + " counted against the allowance"));

    if (zoom == int(HistoryZoom::Month)) {
        // The cycle: its first day's budget is the allowance over its 30 days; the use in the cycle
        // adds up to the whole cycle's.
        QCOMPARE(Header(grid, 3), QStringLiteral("Daily budget GB"));
        QVERIFY(std::fabs(Cell(grid, 0, 3).toDouble() - 10.0 / 30) < 0.006);
        QVERIFY(std::fabs(Cell(grid, periods - 1, 4).toDouble() - expected) < 0.006);
        QVERIFY(w.findChild<QLabel *>("Label3")->text().startsWith("Billing cycle 2026-11-15 to 2026-12-14: "));
    }
    if (zoom == int(HistoryZoom::Week)) {
        // The cycle begins again on the 15th: its use starts from nothing.
        QCOMPARE(Cell(grid, 1, 0), QStringLiteral("2026-12-15"));
        QCOMPARE(Cell(grid, 1, 4), Cell(grid, 1, 1));
    }
    VerifyRoundAxis(w, "Chart1");
    VerifyRoundAxis(w, "Chart2");
}

void TestHistoryWindow::allowanceYearByBillingCycle()
{
    THistoryWindow w(path);
    w.SetPlan(Plan());
    w.Reload();
    w.ShowSpan(HistoryZoom::Year, QDate(2025, 6, 1));
    auto *grid = w.findChild<QTableWidget *>("StringGrid1");
    // The cycles that begin in 2025; the history begins on 16 December 2025.
    QCOMPARE(grid->rowCount(), 12);
    QCOMPARE(Cell(grid, 0, 0), QStringLiteral("2025-01-15 to 2025-02-14"));
    QCOMPARE(Cell(grid, 0, 1), QStringLiteral("no data"));
    QCOMPARE(Cell(grid, 11, 0), QStringLiteral("2025-12-15 to 2026-01-14"));
    QVERIFY(Cell(grid, 11, 1).toDouble() > 0);
    QCOMPARE(Header(grid, 3), QStringLiteral("Allowance GB"));
    QCOMPARE(Cell(grid, 11, 3), QStringLiteral("10.00"));
    QVERIFY(SeriesNames(w, "Chart1").contains("Allowance"));
    QVERIFY(w.findChild<QChartView *>("Chart2")->isHidden());

    w.ShowSpan(HistoryZoom::Year, QDate(2026, 6, 1));
    QCOMPARE(grid->rowCount(), 12);
    const auto [from, to] = w.Span();
    QCOMPARE(from, MinuteOf(QDate(2026, 1, 15)));
    QCOMPARE(to, MinuteOf(QDate(2027, 1, 15)));
    const double expected = CountedFromHours(path, from, to) / 1e9;
    double used = 0;
    for (int i = 0; i < 12; ++i) used += Cell(grid, i, 1).toDouble();
    QVERIFY(std::fabs(used - expected) < 0.006 * 12);
    QVERIFY(w.findChild<QLabel *>("Label3")->text().startsWith("12 billing cycles with data, "));
}

void TestHistoryWindow::roundAxisSteps_data()
{
    QTest::addColumn<double>("highest");
    QTest::addColumn<double>("top");
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("decimals");
    QTest::newRow("nothing") << 0.0 << 1.0 << 0.2 << 1;
    QTest::newRow("under one") << 0.9 << 1.0 << 0.2 << 1;
    QTest::newRow("twos") << 7.3 << 8.0 << 2.0 << 0;
    QTest::newRow("two and a half") << 123.0 << 125.0 << 25.0 << 0;
    QTest::newRow("exactly a step") << 50.0 << 50.0 << 10.0 << 0;
    QTest::newRow("fives") << 2222.0 << 2500.0 << 500.0 << 0;
    QTest::newRow("small") << 0.0123 << 0.0125 << 0.0025 << 4;
}

void TestHistoryWindow::roundAxisSteps()
{
    QFETCH(double, highest);
    QFETCH(double, top);
    QFETCH(double, step);
    QFETCH(int, decimals);
    const RoundAxis a = RoundAxisFor(highest);
    QVERIFY2(std::fabs(a.Top - top) < 1e-9 && std::fabs(a.Step - step) < 1e-9,
             qPrintable(QStringLiteral("%1 in steps of %2").arg(a.Top).arg(a.Step)));
    QCOMPARE(a.Decimals, decimals);
}

void TestHistoryWindow::escapeCloses()
{
    THistoryWindow w(path);
    w.Reload();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    QTest::keyClick(w.findChild<QTableWidget *>("StringGrid1"), Qt::Key_Escape);
    QVERIFY(!w.isVisible());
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
    QVERIFY(!windows[0]->Allowance());
    // Opened again after the plan became an allowance: in its terms.
    gui.Allowance.SetPlan(Plan());
    action->trigger();
    QVERIFY(windows[0]->Allowance());
    QCOMPARE(windows[0]->Plan(), Plan());
    QCOMPARE(windows[0]->findChild<QComboBox *>("ComboBox1")->itemText(int(HistoryZoom::Month)), QStringLiteral("Billing cycle"));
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
    w.resize(900, 680);
    w.show();
    const struct {
        bool allowance;
        HistoryZoom zoom;
        QDate date;
        const char *name;
    } shots[] = {
        {false, HistoryZoom::Day, QDate(2026, 12, 12), "history-day.png"},
        {false, HistoryZoom::Week, QDate(2026, 12, 10), "history-week.png"},
        {false, HistoryZoom::Month, QDate(2026, 12, 15), "history-month.png"},
        {false, HistoryZoom::Year, QDate(2026, 12, 15), "history-year.png"},
        {true, HistoryZoom::Month, QDate(2026, 12, 10), "history-allowance.png"},
        {true, HistoryZoom::Day, QDate(2026, 12, 12), "history-allowance-day.png"},
        {true, HistoryZoom::Year, QDate(2026, 12, 15), "history-allowance-year.png"},
    };
    for (const auto &s : shots) {
        w.SetPlan(s.allowance ? Plan() : AllowancePlan{});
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
