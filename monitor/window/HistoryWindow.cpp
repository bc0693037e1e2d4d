/*
 * Shows the recorded traffic of a day, week, month or year as two charts, a table and two summary
 * lines. User actions funnel into Fill, which draws from the open HistoryStore in one of two ways:
 * against a bucket with throttle and cut-off limits, or against a monthly allowance with billing
 * cycles. Zoom and date live in the widgets themselves, and HistorySpan turns them, with the plan,
 * into a half-open range of minute keys that bounds the queries. Nothing is drawn until Reload has
 * opened the store, and updating_ holds Fill back while code changes several widgets at once.
 * ShowHistoryWindow ties this together: it finds or makes the window, then sets the plan, reloads
 * and shows it.
 */
#include "monitor/window/HistoryWindow.h"

#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/history/HistoryReport.h"
#include "monitor/window/DevicesTab.h"
#include "monitor/window/Guiunit.h"
#include "monitor/window/HistoryUse.h"
#include "ui_HistoryWindow.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLegendMarker>
#include <QLineSeries>
#include <QScreen>
#include <QShortcut>
#include <QStackedBarSeries>
#include <QTableWidgetItem>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

// A unit of bytes as the window shows it.
struct Unit {
    QString Name;
    // Bytes in one unit. It is a double so that dividing an integer byte count by it keeps the
    // fraction.
    double Bytes;
};

// The bucket's figures in the program's MB, or its GB (1024 MB) once the largest is a GB or more.
Unit BucketUnit(double highest)
{
    // The whole series shares the unit chosen from its largest figure, so the numbers can be
    // compared by eye. 1073741823 bytes still reads 1024.00 MB; one byte more reads 1.00 GB.
    if (highest >= 1073741824.0) return {QStringLiteral("GB"), 1073741824.0};
    return {QStringLiteral("MB"), 1048576.0};
}

// An allowance is billed in decimal units: its GB are 10^9 bytes, and its MB (for the small
// figures of hours and quiet days) 10^6.
Unit AllowanceUnit(double highest)
{
    // With the threshold at 10^9, 999,000,000 bytes reads 999.00 MB and 1,500,000,000 reads 1.50
    // GB.
    if (highest >= double(kBytesPerGb)) return {QStringLiteral("GB"), double(kBytesPerGb)};
    return {QStringLiteral("MB"), 1e6};
}

// For sentences, where the unit must stand beside the number. Table cells use Cell instead, since
// their column header carries the unit.
QString InUnit(double bytes, const Unit &unit, int decimals = 2)
{
    return QString::number(bytes / unit.Bytes, 'f', decimals) + QLatin1Char(' ') + unit.Name;
}

QString Cell(double bytes, const Unit &unit, int decimals = 2) { return QString::number(bytes / unit.Bytes, 'f', decimals); }

const QString kNoData = QStringLiteral("no data");
// Cut-off begins this far below the limit in force.
constexpr std::int32_t kCutOffMarginBytes = 1000000;

// Minute keys are local wall-clock times; the charts take them as such.
qint64 ChartMs(std::int64_t minute)
{
    // Minutes since midnight, 0 to 1439. Date and time of day go to QDateTime separately, so the
    // key is read as a wall-clock time and not as a count of elapsed minutes from an epoch, which
    // would drift by an hour across a clock change.
    const std::int64_t ofDay = minute - MinuteOfDay(DayOfMinute(minute));
    return QDateTime(DayOfMinute(minute), QTime(0, 0).addSecs(static_cast<int>(ofDay * 60))).toMSecsSinceEpoch();
}

// Replaces the view's chart with an empty one, so a refill starts without old series or axes.
// setChart hands the previous chart back to the caller's care, so it is deleted here, but only
// after the view has let go of it. Axes and series belong to the chart they were added to and go
// with it.
QChart *NewChart(QChartView *view)
{
    auto *chart = new QChart;
    chart->legend()->setAlignment(Qt::AlignTop);
    chart->setMargins(QMargins(4, 4, 4, 4));
    view->setRenderHint(QPainter::Antialiasing);
    QChart *old = view->chart();
    view->setChart(chart);
    delete old;
    return chart;
}

QValueAxis *ValueAxis(double highest, const QString &title)
{
    const RoundAxis round = RoundAxisFor(highest);
    auto *axis = new QValueAxis;
    axis->setRange(0, round.Top);
    // One tick more than there are steps, as both ends carry one. For a highest figure of 730 the
    // step is 200 and the top 800, giving 4 steps and 5 ticks: 0, 200, 400, 600, 800.
    axis->setTickCount(static_cast<int>(std::lround(round.Top / round.Step)) + 1);
    axis->setLabelFormat(QStringLiteral("%.") + QString::number(round.Decimals) + QStringLiteral("f"));
    axis->setTitleText(title);
    return axis;
}

// The time axis of a span: labels at whole hours or whole days.
QCategoryAxis *TimeAxis(std::int64_t from, std::int64_t to, HistoryZoom zoom)
{
    auto *axis = new QCategoryAxis;
    // In a QCategoryAxis each appended value is the end of a category that begins where the one
    // before ended, so the start of the first category has to be set explicitly.
    axis->setStartValue(double(ChartMs(from)));
    axis->setRange(double(ChartMs(from)), double(ChartMs(to)));
    if (zoom == HistoryZoom::Day) {
        axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        // Labels run from 03:00 to 21:00. Midnight at either end is left unlabelled.
        for (int h = 3; h < 24; h += 3)
            axis->append(QStringLiteral("%1:00").arg(h, 2, 10, QLatin1Char('0')), double(ChartMs(from + h * 60)));
        return axis;
    }
    const QDate first = DayOfMinute(from);
    const int days = static_cast<int>(first.daysTo(DayOfMinute(to)));
    if (days <= 8) { // a label in the middle of each day
        axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionCenter);
        // The category for day d ends at midnight of day d + 1, which centres the label over its
        // own day.
        for (int d = 0; d < days; ++d)
            axis->append(QLocale::c().toString(first.addDays(d), QStringLiteral("ddd d")),
                         double(ChartMs(MinuteOfDay(first.addDays(d + 1)))));
        return axis;
    }
    int step = 1;
    // Takes the first step that leaves at most eight labels by whole division. For 31 days, 31/3
    // is 10 and too many, 31/5 is 6, so every fifth day is labelled. If none were enough, the last
    // step, 14, would stand.
    for (int s : {1, 2, 3, 5, 7, 14}) {
        step = s;
        if (days / s <= 8) break;
    }
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    for (int d = step; d < days; d += step)
        axis->append(QLocale::c().toString(first.addDays(d), QStringLiteral("d MMM")), double(ChartMs(MinuteOfDay(first.addDays(d)))));
    return axis;
}

QBarCategoryAxis *CategoryAxis(const QStringList &categories)
{
    auto *axis = new QBarCategoryAxis;
    axis->append(categories);
    if (categories.size() > 24) { // a month's 31 labels fit only in a smaller face
        QFont small = axis->labelsFont();
        small.setPointSizeF(small.pointSizeF() * 0.75);
        axis->setLabelsFont(small);
    }
    return axis;
}

// Both axes must already have been added to the chart, and the series is added before they are
// attached: Qt refuses to attach an axis when series and axis are not in the same chart.
void Attach(QChart *chart, QAbstractSeries *series, QAbstractAxis *x, QAbstractAxis *y)
{
    chart->addSeries(series);
    series->attachAxis(x);
    series->attachAxis(y);
}

QLineSeries *Line(const QString &name, const QPen &pen, const QList<QPointF> &points)
{
    auto *line = new QLineSeries;
    line->setName(name);
    line->setPen(pen);
    // Sets the points in one go, so the series signals one change and not one per point.
    line->replace(points);
    return line;
}

// Fills cells from the left and leaves the rest of the row as it was. Rows without data pass only
// two texts and rely on SetHeaders having emptied the grid. The grid takes ownership of the items
// and deletes any it replaces.
void SetRow(QTableWidget *grid, int row, const QStringList &cells)
{
    for (int c = 0; c < cells.size(); ++c) {
        auto *item = new QTableWidgetItem(cells[c]);
        item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
        grid->setItem(row, c, item);
    }
}

void SetHeaders(QTableWidget *grid, const QStringList &headers)
{
    // Clearing comes first because it also wipes the header texts. It keeps the row count, which
    // the callers set afterwards.
    grid->clear();
    grid->setColumnCount(static_cast<int>(headers.size()));
    grid->setHorizontalHeaderLabels(headers);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Must follow the call for all columns, which would otherwise overwrite the first column's own
    // mode.
    grid->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
}

QString DayText(const QDate &d) { return d.toString(Qt::ISODate); }

} // namespace

// Chooses axis steps of 1, 2, 2.5 or 5 times a power of ten, with a top that is a whole number of
// steps and not below the highest figure. For 1.1 the raw step is 0.22 and the power 0.1, so the
// step becomes 0.25, the top 1.25 and the labels get two decimals.
RoundAxis RoundAxisFor(double highest)
{
    RoundAxis a;
    // Written as a negation so that NaN takes this way out too, along with zero and negative
    // figures. The logarithm below needs a positive number.
    if (!(highest > 0)) return a;
    // About five steps up to the highest figure.
    const double raw = highest / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    // Used when the raw step lies above 5 times the power: 7.3 matches none of the factors and
    // becomes 10.
    double step = 10.0 * power;
    for (double m : {1.0, 2.0, 2.5, 5.0})
        if (raw <= m * power * (1.0 + 1e-9)) {
            // The small tolerance in the test keeps a raw step that is a round number, but came
            // out a hair too high in floating point, from jumping to the next factor.
            step = m * power;
            break;
        }
    a.Step = step;
    // Shaving a trifle off the quotient stops rounding noise from adding an empty step when the
    // highest figure is an exact multiple. The next line puts the step back if the top then fell
    // below the figure.
    a.Top = std::ceil(highest / step * (1.0 - 1e-12)) * step;
    if (a.Top < highest) a.Top += step;
    // Digits the step needs: 0.25 needs two, 2.5 one, 50 none.
    a.Decimals = 0;
    // Shifts the step by powers of ten until it is whole to within 1e-6. The bound of nine digits
    // makes sure the loop ends.
    while (a.Decimals < 9 && std::fabs(step * std::pow(10.0, a.Decimals) - std::round(step * std::pow(10.0, a.Decimals))) > 1e-6)
        ++a.Decimals;
    return a;
}

// Builds the widgets and wires them up but loads nothing: store_ stays null until Reload, so a
// Fill before then returns at once. The date is set before the signals are connected and so
// triggers no handler.
THistoryWindow::THistoryWindow(const QString &databasePath, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::THistoryWindow>()), path_(databasePath)
{
    ui->setupUi(this);
    ui->StringGrid1->setWordWrap(false);
    ui->StringGrid1->verticalHeader()->setDefaultSectionSize(ui->StringGrid1->fontMetrics().height() + 6);
    ui->StringGrid1->verticalHeader()->setVisible(false);
    ui->Splitter1->setStretchFactor(0, 3);
    ui->Splitter1->setStretchFactor(1, 3);
    ui->Splitter1->setStretchFactor(2, 2);
    ui->DateTimePicker1->setDate(QDate::currentDate());
    // The devices' names are those of the program's settings folder.
    devices_ = new TDevicesTab(databasePath, QString(), ui->TabSheet2);
    ui->verticalLayout2->addWidget(devices_);

    connect(ui->ComboBox1, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
    connect(ui->DateTimePicker1, &QDateEdit::dateChanged, this, [this] { Fill(); });
    connect(ui->SpeedButton1, &QToolButton::clicked, this, [this] { Step(-1); });
    connect(ui->SpeedButton2, &QToolButton::clicked, this, [this] { Step(1); });
    connect(ui->Button1, &QPushButton::clicked, this, &THistoryWindow::Reload);
    // A window for looking, closed with Esc as a dialog is.
    auto *close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

// Defaulted here, where Ui::THistoryWindow is a complete type, which the unique_ptr needs in order
// to delete it.
THistoryWindow::~THistoryWindow() = default;

// The combo box items must stand in the order of the HistoryZoom values, since the index is cast
// directly. SetPlan and ShowSpan rely on the same match.
HistoryZoom THistoryWindow::Zoom() const { return static_cast<HistoryZoom>(ui->ComboBox1->currentIndex()); }

QDate THistoryWindow::Date() const { return ui->DateTimePicker1->date(); }

// Takes effect at once if a store is open; otherwise the plan waits for the first Reload. Fill is
// called explicitly because renaming a combo box item does not change its index and so sends no
// signal that would redraw.
void THistoryWindow::SetPlan(const AllowancePlan &plan)
{
    plan_ = plan;
    devices_->SetPlan(plan);
    ui->ComboBox1->setItemText(static_cast<int>(HistoryZoom::Month),
                               Allowance() ? tr("Billing cycle") : tr("Month"));
    Fill();
}

void THistoryWindow::ShowSpan(HistoryZoom zoom, const QDate &date)
{
    // Without the flag, changing zoom and date would each trigger a Fill, the first with the new
    // zoom and the old date. With it, the window is drawn once, with both in place.
    updating_ = true;
    ui->ComboBox1->setCurrentIndex(static_cast<int>(zoom));
    ui->DateTimePicker1->setDate(date);
    updating_ = false;
    Fill();
}

// Reopens the database and redraws. The first time it opens, the date moves to the last recorded
// day; later reloads leave the user's date alone. If opening fails, placed_ stays false and the
// next Reload tries again. A date given through ShowSpan before that first success is therefore
// replaced if the history has a span.
void THistoryWindow::Reload()
{
    // A fresh connection sees everything the recorder has committed since.
    store_.reset();
    store_ = std::make_unique<HistoryStore>(path_, false);
    if (!placed_ && store_->Ok()) {
        placed_ = true;
        if (const auto span = store_->Span()) {
            updating_ = true;
            ui->DateTimePicker1->setDate(DayOfMinute(span->second));
            updating_ = false;
        }
    }
    Fill();
    devices_->Invalidate();
}

// Gives the span around a date as minute keys, with the start included and the end excluded, so
// neighbouring spans meet without overlap. With an allowance plan, month and year follow the
// billing day instead of the calendar.
std::pair<std::int64_t, std::int64_t> HistorySpan(HistoryZoom zoom, const QDate &d, const AllowancePlan &plan)
{
    const bool allowance = plan.Kind == PlanKind::MonthlyAllowance;
    const int billingDay = plan.BillingDay;
    switch (zoom) {
    case HistoryZoom::Day: return {MinuteOfDay(d), MinuteOfDay(d.addDays(1))};
    case HistoryZoom::Week: {
        // dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Wednesday goes back two days and
        // a Sunday six.
        const QDate monday = d.addDays(1 - d.dayOfWeek());
        return {MinuteOfDay(monday), MinuteOfDay(monday.addDays(7))};
    }
    case HistoryZoom::Month:
        if (allowance) {
            const QDate start = CycleStartDate(d, billingDay);
            return {MinuteOfDay(start), MinuteOfDay(NextCycleStartDate(start, billingDay))};
        }
        return {MinuteOfDay(QDate(d.year(), d.month(), 1)), MinuteOfDay(QDate(d.year(), d.month(), 1).addMonths(1))};
    case HistoryZoom::Year: break;
    }
    // The date's calendar year decides, not the cycle it lies in. With billing day 15, 3 January
    // shows the cycles from 15 January on, although that day itself still belongs to the cycle
    // before.
    if (allowance) // the cycles that begin in the year
        return {MinuteOfDay(BillingDate(d.year(), 1, billingDay)), MinuteOfDay(BillingDate(d.year() + 1, 1, billingDay))};
    return {MinuteOfDay(QDate(d.year(), 1, 1)), MinuteOfDay(QDate(d.year() + 1, 1, 1))};
}

std::pair<std::int64_t, std::int64_t> THistoryWindow::Span() const { return HistorySpan(Zoom(), Date(), plan_); }

// Moves the date by one span, backwards for -1 and forwards for 1. It does not draw: the date
// edit's change signal calls Fill.
void THistoryWindow::Step(int direction)
{
    const QDate d = Date();
    switch (Zoom()) {
    case HistoryZoom::Day: ui->DateTimePicker1->setDate(d.addDays(direction)); break;
    case HistoryZoom::Week: ui->DateTimePicker1->setDate(d.addDays(7 * direction)); break;
    case HistoryZoom::Month:
        if (Allowance()) {
            // Goes by cycle starts because cycles differ in length. The day before a start lies in
            // the previous cycle however long that was. The date ends up on a cycle's first day,
            // whichever day was chosen before.
            const QDate start = CycleStartDate(d, plan_.BillingDay);
            ui->DateTimePicker1->setDate(direction < 0 ? CycleStartDate(start.addDays(-1), plan_.BillingDay)
                                                       : NextCycleStartDate(start, plan_.BillingDay));
        } else {
            // addMonths shortens the day where the month needs it: 31 January goes to the end of
            // February, and the next step keeps that shorter day. The span is the whole month
            // either way.
            ui->DateTimePicker1->setDate(d.addMonths(direction));
        }
        break;
    case HistoryZoom::Year: ui->DateTimePicker1->setDate(d.addYears(direction)); break;
    }
}

void THistoryWindow::Fill()
{
    if (updating_ || !store_) return;
    if (Allowance()) FillAllowance();
    else FillBucket();
    // Checked after drawing, so that a query failing during the fill is reported as well as a
    // store that never opened. The error replaces the "no data" text the fill has just set, above
    // charts that were still redrawn.
    if (!store_->Ok()) {
        ui->Label2->setText(store_->Error());
        ui->Label3->clear();
    }
}

// Draws the bucket view. Rows come at the bars' grain, and for spans shorter than a year a second,
// finer query supplies the level. Units are settled from the highest figures before charts and
// table are built, so both show the same numbers.
void THistoryWindow::FillBucket()
{
    const auto [from, to] = Span();
    const HistoryZoom zoom = Zoom();
    const HistoryGrain barGrain = zoom == HistoryZoom::Day    ? HistoryGrain::Hour
                                  : zoom == HistoryZoom::Year ? HistoryGrain::Month
                                                              : HistoryGrain::Day;

    std::vector<HistoryRow> rows, level;
    std::int64_t levelStep = 1; // minutes from one level row to the next
    if (store_->Ok()) {
        rows = store_->Query(from, to, barGrain);
        // The level by minute while minutes are kept, else by hour; a year shows minutes of
        // restriction instead.
        if (zoom == HistoryZoom::Day) level = store_->Query(from, to, HistoryGrain::Minute);
        if (level.empty() && zoom != HistoryZoom::Year) {
            level = store_->Query(from, to, HistoryGrain::Hour);
            // Also the gap threshold further down: consecutive hourly rows lie 60 minutes apart,
            // and a threshold of 1 would break the line at each of them.
            levelStep = 60;
        }
    }

    // Every period of the span has its bar and its line in the table, also without data.
    std::vector<std::pair<HistoryRow, bool>> periods;
    std::size_t next = 0;
    // Merges the rows into the full list of periods. This relies on rows being in ascending order
    // and starting exactly on period starts; a row that matched no period would hold next in place
    // and make all later ones look empty. In hours, rows at 60 and 180 give 0 without data, 60
    // with, 120 without and 180 with.
    for (std::int64_t p = from; p < to; p = NextPeriodStart(p, barGrain)) {
        HistoryRow r;
        r.Start = p;
        const bool data = next < rows.size() && rows[next].Start == p;
        if (data) r = rows[next++];
        periods.emplace_back(r, data);
    }
    double highest = 0, highestLevel = 0;
    for (const auto &[r, data] : periods) highest = std::max<double>({highest, double(r.Down), double(r.Up)});
    for (const HistoryRow &r : level) highestLevel = std::max<double>({highestLevel, double(r.Peak), double(r.Max)});
    const Unit unit = BucketUnit(highest);
    // The level has its own unit, as a small bucket and a busy month can differ by orders of
    // magnitude.
    const Unit levelUnit = BucketUnit(highestLevel);
    const HistoryRow total = SumRows(rows);

    // Downloads and uploads.
    QChart *traffic = NewChart(ui->Chart1);
    auto *down = new QBarSet(tr("Download"));
    auto *up = new QBarSet(tr("Upload"));
    down->setColor(QColor(0, 128, 0));
    up->setColor(QColor(200, 0, 0));
    QStringList categories;
    for (const auto &[r, data] : periods) {
        *down << r.Down / unit.Bytes;
        *up << r.Up / unit.Bytes;
        // Cuts the hour or the day out of PeriodText's result by position, so these labels depend
        // on the hour standing at offset 11 and the day at offset 8.
        categories << (barGrain == HistoryGrain::Hour    ? PeriodText(r.Start, HistoryGrain::Hour).mid(11, 2)
                       : barGrain == HistoryGrain::Month ? QLocale::c().toString(DayOfMinute(r.Start), QStringLiteral("MMM"))
                                                         : PeriodText(r.Start, HistoryGrain::Day).mid(8, 2));
    }
    // The series takes ownership of its sets and the chart that of the series, so nothing needs
    // deleting here.
    auto *bars = new QBarSeries;
    bars->append(down);
    bars->append(up);
    auto *categoryAxis = CategoryAxis(categories);
    auto *trafficAxis = ValueAxis(highest / unit.Bytes, unit.Name);
    traffic->addAxis(categoryAxis, Qt::AlignBottom);
    traffic->addAxis(trafficAxis, Qt::AlignLeft);
    Attach(traffic, bars, categoryAxis, trafficAxis);
    const QString per = zoom == HistoryZoom::Day ? tr("Traffic per hour")
                        : zoom == HistoryZoom::Year ? tr("Traffic per month")
                                                    : tr("Traffic per day");
    traffic->setTitle(total.Seconds > 0 || !rows.empty() ? per : per + QStringLiteral(": ") + kNoData);

    QChart *second = NewChart(ui->Chart2);
    if (zoom == HistoryZoom::Year) {
        // A year's restriction: its minutes per month.
        auto *throttled = new QBarSet(tr("Throttled minutes"));
        auto *cutOff = new QBarSet(tr("Cut-off minutes"));
        throttled->setColor(QColor(220, 170, 0));
        cutOff->setColor(QColor(200, 0, 0));
        double most = 0;
        for (const auto &[r, data] : periods) {
            *throttled << r.ThrottledMinutes;
            *cutOff << r.CutOffMinutes;
            most = std::max<double>({most, double(r.ThrottledMinutes), double(r.CutOffMinutes)});
        }
        auto *restriction = new QBarSeries;
        restriction->append(throttled);
        restriction->append(cutOff);
        auto *x = CategoryAxis(categories);
        // At least 1, so that a year without any restriction still gets an ordinary axis from 0 to
        // 1.
        auto *y = ValueAxis(std::max(most, 1.0), tr("min"));
        second->addAxis(x, Qt::AlignBottom);
        second->addAxis(y, Qt::AlignLeft);
        Attach(second, restriction, x, y);
        second->setTitle(tr("Throttled and cut-off minutes per month"));
    } else {
        // The level (the bucket's fill, its highest in each minute or hour) and the limits then,
        // broken where the history has no data (Tarnwick was not running): a line drawn across
        // the gap would show figures nobody measured. Each run is its own series; the legend
        // names the first.
        auto *x = TimeAxis(from, to, zoom);
        auto *y = ValueAxis(highestLevel / levelUnit.Bytes, levelUnit.Name);
        second->addAxis(x, Qt::AlignBottom);
        second->addAxis(y, Qt::AlignLeft);
        std::size_t begin = 0;
        while (begin < level.size()) {
            // Extends the run while the next row follows within one step. With minute rows at 600,
            // 601, 602 and 610, the runs are 600 to 602 and 610 alone.
            std::size_t end = begin + 1;
            while (end < level.size() && level[end].Start - level[end - 1].Start <= levelStep) ++end;
            QList<QPointF> fillPoints, throttlePoints, cutoffPoints;
            for (std::size_t i = begin; i < end; ++i) {
                const HistoryRow &r = level[i];
                const double t = static_cast<double>(ChartMs(r.Start));
                fillPoints << QPointF(t, r.Peak / levelUnit.Bytes);
                throttlePoints << QPointF(t, r.Throttle / levelUnit.Bytes);
                // The cut-off line lies a margin below the limit: a limit of 5,000,000 bytes is
                // drawn at 4,000,000. Limits smaller than the margin are held at zero. The margin
                // has to stay a 32-bit value, as std::max needs both arguments to be of the same
                // type.
                cutoffPoints << QPointF(t, std::max(0, r.Max - kCutOffMarginBytes) / levelUnit.Bytes);
            }
            auto *fill = Line(tr("Bucket level"), QPen(QColor(0, 64, 128), 1.5), fillPoints);
            auto *throttle = Line(tr("Throttle limit"), QPen(QColor(220, 170, 0), 1.5, Qt::DashLine), throttlePoints);
            auto *cutoff = Line(tr("Cut-off limit"), QPen(QColor(200, 0, 0), 1.5, Qt::DashLine), cutoffPoints);
            for (QLineSeries *s : {fill, throttle, cutoff}) {
                Attach(second, s, x, y);
                // The legend creates a series' markers when it joins the chart, so they can only
                // be hidden after Attach.
                if (begin > 0)
                    for (QLegendMarker *marker : second->legend()->markers(s)) marker->setVisible(false);
            }
            begin = end;
        }
        second->setTitle(level.empty() ? tr("Bucket level: ") + kNoData : tr("Bucket level"));
    }
    // FillAllowance hides this chart for a year, so it must be brought back after a change of
    // plan.
    ui->Chart2->setVisible(true);

    // The table, the totals and the minutes of restriction.
    const QString u = QStringLiteral(" ") + unit.Name;
    const QString lu = QStringLiteral(" ") + levelUnit.Name;
    SetHeaders(ui->StringGrid1, {tr("Period"), tr("Down") + u, tr("Up") + u, tr("Bucket") + u, tr("Peak level") + lu,
                                 tr("Throttled min"), tr("Cut-off min"), tr("Off-peak min")});
    ui->StringGrid1->setRowCount(static_cast<int>(periods.size()));
    for (int i = 0; i < static_cast<int>(periods.size()); ++i) {
        const auto &[r, data] = periods[static_cast<std::size_t>(i)];
        if (!data) {
            // The row keeps its place with the period's name, so that gaps stay visible in the
            // table and do not read as zero traffic.
            SetRow(ui->StringGrid1, i, {PeriodText(r.Start, barGrain), kNoData});
            continue;
        }
        SetRow(ui->StringGrid1, i,
               {PeriodText(r.Start, barGrain), Cell(r.Down, unit), Cell(r.Up, unit), Cell(r.Bucket, unit),
                Cell(r.Peak, levelUnit), QString::number(r.ThrottledMinutes), QString::number(r.CutOffMinutes),
                QString::number(r.OffPeakMinutes)});
    }
    if (rows.empty()) {
        ui->Label2->setText(tr("No data for this span"));
        ui->Label3->clear();
        return;
    }
    // Chosen anew, because a sum can reach a GB when no single period did: ten days of 200 MB each
    // make 2000 MB, shown as 1.95 GB.
    const Unit totalUnit = BucketUnit(double(std::max(total.Down, total.Up)));
    ui->Label2->setText(tr("Total: %1 downloaded, %2 uploaded, %3 counted towards the bucket")
                            .arg(InUnit(total.Down, totalUnit), InUnit(total.Up, totalUnit), InUnit(total.Bucket, totalUnit)));
    ui->Label3->setText(tr("Throttled: %1 minutes    Cut off: %2 minutes    Off-peak: %3 minutes")
                            .arg(total.ThrottledMinutes)
                            .arg(total.CutOffMinutes)
                            .arg(total.OffPeakMinutes));
}

// Draws the allowance view. ReadUse supplies the use per period; from it come the amounts each
// cycle had already used, which decide the daily budgets, the growth curve and the remaining
// allowance. periods, cycleBefore and limits share one index throughout.
void THistoryWindow::FillAllowance()
{
    const auto [from, to] = Span();
    const HistoryZoom zoom = Zoom();
    const int billingDay = plan_.BillingDay;

    // The periods: hours of a day, days of a week or cycle, the cycles of a year.
    std::vector<PeriodBounds> bounds;
    if (zoom == HistoryZoom::Day) {
        for (std::int64_t h = from; h < to; h += 60) bounds.push_back({h, h + 60});
    } else if (zoom == HistoryZoom::Year) {
        for (QDate c = DayOfMinute(from); MinuteOfDay(c) < to; c = NextCycleStartDate(c, billingDay))
            bounds.push_back({MinuteOfDay(c), MinuteOfDay(NextCycleStartDate(c, billingDay))});
    } else {
        for (QDate d = DayOfMinute(from); MinuteOfDay(d) < to; d = d.addDays(1))
            bounds.push_back({MinuteOfDay(d), MinuteOfDay(d.addDays(1))});
    }
    const std::vector<UsePeriod> periods = ReadUse(*store_, bounds, plan_); // empty periods when unreadable

    // What each period's cycle had used before the period began.
    const QDate firstCycle = CycleStartDate(DayOfMinute(from), billingDay);
    std::int64_t usedBefore = 0;
    // Needed only when the span begins inside a cycle. With billing day 15 and a week from the
    // 20th, it reads the use from the 15th up to the 20th. A year's periods are whole cycles and
    // need no such start.
    if (zoom != HistoryZoom::Year && store_->Ok() && MinuteOfDay(firstCycle) < from) {
        const auto before = ReadUse(*store_, {{MinuteOfDay(firstCycle), from}}, plan_);
        usedBefore = before.front().Counted;
    }
    std::vector<std::int64_t> cycleBefore(periods.size(), 0);
    {
        QDate cycle = firstCycle;
        std::int64_t running = usedBefore;
        for (std::size_t i = 0; i < periods.size(); ++i) {
            const QDate c = CycleStartDate(DayOfMinute(periods[i].Start), billingDay);
            // A week can cross a billing day, and the count then starts again. With billing day
            // 15, a week from the 13th, 40 GB used before it, then 2 GB and 1 GB: the 13th begins
            // at 40, the 14th at 42 and the 15th at 0.
            if (c != cycle) {
                cycle = c;
                running = 0;
            }
            cycleBefore[i] = zoom == HistoryZoom::Year ? 0 : running;
            running += periods[i].Counted;
        }
    }

    bool any = false;
    std::int64_t down = 0, up = 0, counted = 0;
    double highest = 0;
    for (const UsePeriod &p : periods) {
        any = any || p.Data;
        down += p.Down;
        up += p.Up;
        counted += p.Counted;
        // Down plus up is the height of the stacked bar, counted and not counted together, so the
        // axis must reach that sum.
        highest = std::max<double>(highest, double(p.Down + p.Up));
    }
    // Figures in sentences each in the unit that suits it.
    const auto figure = [](double bytes) { return InUnit(bytes, AllowanceUnit(bytes)); };

    // Per day, the budget it began with; per cycle, the allowance; none per hour.
    std::vector<std::int64_t> limits(periods.size(), -1);
    double top = highest;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const QDate day = DayOfMinute(periods[i].Start);
        if (plan_.AllowanceBytes <= 0 || zoom == HistoryZoom::Day) continue;
        limits[i] = zoom == HistoryZoom::Year ? CycleAllowance(plan_, day) : DailyBudgetOf(plan_, day, cycleBefore[i]);
        // The axis must also cover the limit line, which often lies well above the bars.
        top = std::max(top, double(limits[i]));
    }

    // The use per period: what counted and what did not, with the budget or the allowance.
    const Unit unit = AllowanceUnit(top);
    QChart *useChart = NewChart(ui->Chart1);
    auto *countedSet = new QBarSet(tr("Counted"));
    auto *freeSet = new QBarSet(plan_.UploadsCount ? tr("Free hours") : tr("Not counted"));
    countedSet->setColor(QColor(0, 64, 128));
    freeSet->setColor(QColor(120, 190, 120));
    QStringList categories;
    QList<QPointF> limitPoints;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        const UsePeriod &p = periods[i];
        *countedSet << p.Counted / unit.Bytes;
        *freeSet << p.NotCounted() / unit.Bytes;
        const QDate day = DayOfMinute(p.Start);
        if (zoom == HistoryZoom::Day) categories << PeriodText(p.Start, HistoryGrain::Hour).mid(11, 2);
        else if (zoom == HistoryZoom::Year) categories << QLocale::c().toString(day, QStringLiteral("d MMM"));
        else categories << day.toString(QStringLiteral("dd"));
        // A bar category axis centres bar i at x = i, so the index places the limit point in the
        // middle of its bar.
        if (limits[i] >= 0) limitPoints << QPointF(double(i), limits[i] / unit.Bytes);
    }
    auto *stack = new QStackedBarSeries;
    stack->append(countedSet);
    stack->append(freeSet);
    auto *categoryAxis = CategoryAxis(categories);
    auto *useAxis = ValueAxis(top / unit.Bytes, unit.Name);
    useChart->addAxis(categoryAxis, Qt::AlignBottom);
    useChart->addAxis(useAxis, Qt::AlignLeft);
    Attach(useChart, stack, categoryAxis, useAxis);
    if (!limitPoints.isEmpty()) {
        auto *line = Line(zoom == HistoryZoom::Year ? tr("Allowance") : tr("Daily budget"),
                          QPen(QColor(220, 170, 0), 2, Qt::DashLine), limitPoints);
        Attach(useChart, line, categoryAxis, useAxis);
    }
    const QString per = zoom == HistoryZoom::Day    ? tr("Use per hour")
                        : zoom == HistoryZoom::Year ? tr("Use per billing cycle")
                                                    : tr("Use per day");
    useChart->setTitle(any ? per : per + QStringLiteral(": ") + kNoData);

    // The use of the day against its budget, or of the cycle against the allowance, as it grew.
    QChart *growth = NewChart(ui->Chart2);
    // With whole cycles as periods there is no growth inside a cycle to draw, so the chart is
    // hidden for a year.
    ui->Chart2->setVisible(zoom != HistoryZoom::Year);
    std::int64_t dayBudget = 0;
    // Fixed from what the cycle had used before the day began, so the budget line stays level
    // while the day's use climbs towards it.
    if (zoom == HistoryZoom::Day) dayBudget = DailyBudgetOf(plan_, DayOfMinute(from), usedBefore);
    if (zoom != HistoryZoom::Year) {
        // In bytes first: the unit follows the largest figure.
        QList<QPointF> used, limit;
        double most = 0;
        std::int64_t running = 0;
        for (std::size_t i = 0; i < periods.size(); ++i) {
            const UsePeriod &p = periods[i];
            // A day's curve begins at zero. A week's or cycle's curve begins at what the cycle had
            // already used and falls back when a new cycle starts.
            const std::int64_t start = zoom == HistoryZoom::Day ? running : cycleBefore[i];
            const std::int64_t end = start + p.Counted;
            running = end;
            const std::int64_t cap = zoom == HistoryZoom::Day ? dayBudget
                                                              : CycleAllowance(plan_, CycleStartDate(DayOfMinute(p.Start), billingDay));
            // Two points per period, at its start and its end, make use rise across it. Where a
            // cycle changes, the end of one day and the start of the next share the same time,
            // which draws a vertical drop, such as from 43 GB to 0.
            used << QPointF(double(ChartMs(p.Start)), double(start)) << QPointF(double(ChartMs(p.End)), double(end));
            if (plan_.AllowanceBytes > 0)
                limit << QPointF(double(ChartMs(p.Start)), double(cap)) << QPointF(double(ChartMs(p.End)), double(cap));
            most = std::max<double>({most, double(end), plan_.AllowanceBytes > 0 ? double(cap) : 0.0});
        }
        const Unit growthUnit = AllowanceUnit(most);
        // Scales both lists in place, hence the pointers; a plain list of the two would hold
        // copies.
        for (QList<QPointF> *line : {&used, &limit})
            for (QPointF &point : *line) point.setY(point.y() / growthUnit.Bytes);
        auto *x = TimeAxis(from, to, zoom);
        auto *y = ValueAxis(most / growthUnit.Bytes, growthUnit.Name);
        growth->addAxis(x, Qt::AlignBottom);
        growth->addAxis(y, Qt::AlignLeft);
        Attach(growth, Line(zoom == HistoryZoom::Day ? tr("Used today") : tr("Used in the cycle"),
                            QPen(QColor(0, 64, 128), 2), used),
               x, y);
        if (!limit.isEmpty())
            Attach(growth, Line(zoom == HistoryZoom::Day ? tr("Daily budget") : tr("Allowance"),
                                QPen(QColor(200, 0, 0), 1.5, Qt::DashLine), limit),
                   x, y);
        growth->setTitle(zoom == HistoryZoom::Day ? tr("Use of the day against its budget")
                                                  : tr("Use of the billing cycle against the allowance"));
    }

    // The table: hours in their own unit; days and cycles beside the allowance's figures.
    const Unit tableUnit = zoom == HistoryZoom::Day ? AllowanceUnit(highest)
                                                    : AllowanceUnit(std::max<double>(highest, double(plan_.AllowanceBytes)));
    const QString u = QStringLiteral(" ") + tableUnit.Name;
    // The columns depend on the zoom: five for a day, seven for a year, eight otherwise. The cells
    // below are matched to them by position alone, so a change here needs the same change there.
    QStringList headers{tr("Period"), tr("Used") + u, tr("Not counted") + u};
    if (zoom == HistoryZoom::Year) headers << tr("Allowance") + u << tr("Used %");
    else if (zoom != HistoryZoom::Day) headers << tr("Daily budget") + u << tr("Used in cycle") + u << tr("Left") + u;
    headers << tr("Down") + u << tr("Up") + u;
    SetHeaders(ui->StringGrid1, headers);
    ui->StringGrid1->setRowCount(static_cast<int>(periods.size()));
    for (int i = 0; i < static_cast<int>(periods.size()); ++i) {
        const UsePeriod &p = periods[static_cast<std::size_t>(i)];
        const QDate day = DayOfMinute(p.Start);
        QString label = zoom == HistoryZoom::Day ? PeriodText(p.Start, HistoryGrain::Hour) : DayText(day);
        // End is the first minute after the period, so a day is taken off to name the cycle's last
        // day.
        if (zoom == HistoryZoom::Year) label += QStringLiteral(" to ") + DayText(DayOfMinute(p.End).addDays(-1));
        if (!p.Data) {
            SetRow(ui->StringGrid1, i, {label, kNoData});
            continue;
        }
        QStringList cells{label, Cell(p.Counted, tableUnit), Cell(p.NotCounted(), tableUnit)};
        if (zoom == HistoryZoom::Year) {
            const std::int64_t allowance = CycleAllowance(plan_, day);
            // The percentage is cut to a whole number, so 99.9 reads 99, and it goes past 100 when
            // the allowance is exceeded. A dash stands where there is no allowance to divide by.
            cells << Cell(allowance, tableUnit)
                  << (allowance > 0 ? QString::number(p.Counted * 100 / allowance) : QStringLiteral("-"));
        } else if (zoom != HistoryZoom::Day) {
            const std::int64_t allowance = CycleAllowance(plan_, CycleStartDate(day, billingDay));
            const std::int64_t usedEnd = cycleBefore[static_cast<std::size_t>(i)] + p.Counted;
            // What is left stops at zero: 103 GB used of 100 shows 0.00, while the used column
            // still shows the 103.
            cells << Cell(DailyBudgetOf(plan_, day, cycleBefore[static_cast<std::size_t>(i)]), tableUnit)
                  << Cell(usedEnd, tableUnit) << Cell(std::max<std::int64_t>(0, allowance - usedEnd), tableUnit);
        }
        cells << Cell(p.Down, tableUnit) << Cell(p.Up, tableUnit);
        SetRow(ui->StringGrid1, i, cells);
    }

    // The totals, and the span in the allowance's terms.
    if (!any) {
        ui->Label2->setText(tr("No data for this span"));
        ui->Label3->clear();
        return;
    }
    ui->Label2->setText(tr("Total: %1 downloaded, %2 uploaded, %3 counted against the allowance, %4 not counted")
                            .arg(figure(down), figure(up), figure(counted), figure(down + up - counted)));
    if (zoom == HistoryZoom::Day) {
        ui->Label3->setText(tr("Used %1 of a daily budget of %2; the cycle had used %3 of %4 before the day")
                                .arg(figure(counted), figure(dayBudget), figure(usedBefore),
                                     figure(CycleAllowance(plan_, firstCycle))));
    } else if (zoom == HistoryZoom::Year) {
        int cycles = 0, over = 0;
        for (const UsePeriod &p : periods) {
            if (!p.Data) continue;
            ++cycles;
            const std::int64_t allowance = CycleAllowance(plan_, DayOfMinute(p.Start));
            // Reaching the allowance exactly counts as using it up. Cycles without data enter
            // neither this count nor the number the average is divided by.
            if (allowance > 0 && p.Counted >= allowance) ++over;
        }
        ui->Label3->setText(tr("%1 billing cycles with data, %2 a cycle on average; %3 of them used up the allowance of %4")
                                .arg(cycles)
                                .arg(figure(double(counted) / std::max(cycles, 1)))
                                .arg(over)
                                .arg(figure(plan_.AllowanceBytes)));
    } else {
        // The cycle of the span's last period with data.
        std::size_t last = 0;
        // At least one period has data, or the return above would have been taken. In a week that
        // crosses a billing day this settles on the later cycle with data, while the total in the
        // line above covers the whole week.
        for (std::size_t i = 0; i < periods.size(); ++i)
            if (periods[i].Data) last = i;
        const QDate cycle = CycleStartDate(DayOfMinute(periods[last].Start), billingDay);
        const std::int64_t allowance = CycleAllowance(plan_, cycle);
        const std::int64_t usedEnd = cycleBefore[last] + periods[last].Counted;
        // The call with five texts fills %1 to %5 in one pass, which leaves %6 for the number that
        // follows.
        ui->Label3->setText(tr("Billing cycle %1 to %2: %3 used of %4 by %5 (%6 %)")
                                .arg(DayText(cycle), DayText(NextCycleStartDate(cycle, billingDay).addDays(-1)),
                                     figure(usedEnd), figure(allowance), DayText(DayOfMinute(periods[last].Start)))
                                .arg(allowance > 0 ? usedEnd * 100 / allowance : 0));
    }
}

// Sizes the window and centres it on the given screen, or on the primary one if none is given.
// With no screen at all it changes nothing.
void THistoryWindow::FitToScreen(const QScreen *screen)
{
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    // Room for the frame the window manager adds (not known before the window is shown).
    const QSize frame(16, 40);
    // The order sets the priority: at least 900 by 680, then no larger than the screen allows, and
    // last the layout's minimum, which wins even on a smaller screen. On a free area of 800 by 600
    // the limit is 784 by 560.
    const QSize size = sizeHint().expandedTo(QSize(900, 680)).boundedTo(free.size() - frame).expandedTo(minimumSizeHint());
    resize(size);
    // Centres the window with its frame: at 900 by 680 on 1920 by 1040 it moves by 502 and 160.
    // The floor of zero keeps the title bar from starting above the free area when the window is
    // too tall.
    move(free.x() + std::max(0, (free.width() - size.width() - frame.width()) / 2),
         free.y() + std::max(0, (free.height() - size.height() - frame.height()) / 2));
}

// Keeps one window per owner. Closing only hides it, so the next call finds it again among the
// owner's direct children, and databasePath then has no effect. Without an owner a new window is
// made at each call, with no parent to delete it.
THistoryWindow *ShowHistoryWindow(QWidget *owner, const QString &databasePath)
{
    auto *window = owner ? owner->findChild<THistoryWindow *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    const bool made = !window;
    if (made) {
        window = new THistoryWindow(databasePath, owner);
        // With an owner as parent the widget would otherwise be embedded in it. This is set before
        // showing, because changing window flags hides a visible widget.
        window->setWindowFlag(Qt::Window);
    }
    // The plan the monitor window counts with; the settings file's without one.
    auto *gui = qobject_cast<TfrmGui *>(owner);
    window->SetPlan(gui ? gui->Allowance.Plan() : LoadAllowancePlan());
    // Comes after SetPlan, so that a new window is first drawn with the right plan, and before
    // ShowLive, because Reload invalidates the devices tab.
    window->Reload();
    if (gui && gui->LatestDevices()) window->Devices()->ShowLive(*gui->LatestDevices());
    // Only for a new window, so a reused one keeps the size and place the user gave it.
    if (made) window->FitToScreen(owner ? owner->screen() : nullptr);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace tarnwick
