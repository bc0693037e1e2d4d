#include "monitor/window/HistoryWindow.h"

#include "monitor/history/HistoryReport.h"
#include "ui_HistoryWindow.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineSeries>
#include <QTableWidgetItem>
#include <QValueAxis>

#include <algorithm>

namespace tarnwick {

namespace {

constexpr double kMB = 1048576.0; // the program's "MB"
// Cut-off begins this far below the limit in force.
constexpr std::int32_t kCutOffMargin = 1000000;

std::int64_t MinuteOfDate(const QDate &date) { return QDate(1970, 1, 1).daysTo(date) * 1440; }

QDate DateOfMinute(std::int64_t minute)
{
    return QDate(1970, 1, 1).addDays(minute >= 0 ? minute / 1440 : -((-minute + 1439) / 1440));
}

// Minute keys are local wall-clock times; the chart's time axis takes them as such.
qint64 ChartMs(std::int64_t minute)
{
    const std::int64_t ofDay = minute - MinuteOfDate(DateOfMinute(minute));
    return QDateTime(DateOfMinute(minute), QTime(0, 0).addSecs(static_cast<int>(ofDay * 60))).toMSecsSinceEpoch();
}

QString Mb(std::int64_t bytes) { return QString::number(bytes / kMB, 'f', 2); }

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

} // namespace

THistoryWindow::THistoryWindow(const QString &databasePath, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::THistoryWindow>()), path_(databasePath)
{
    ui->setupUi(this);
    ui->StringGrid1->setColumnCount(8);
    ui->StringGrid1->setHorizontalHeaderLabels({tr("Period"), tr("Down MB"), tr("Up MB"), tr("Bucket MB"),
                                                tr("Peak level MB"), tr("Throttled min"), tr("Cut-off min"),
                                                tr("Off-peak min")});
    ui->StringGrid1->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->StringGrid1->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    ui->StringGrid1->setWordWrap(false);
    ui->StringGrid1->verticalHeader()->setDefaultSectionSize(ui->StringGrid1->fontMetrics().height() + 6);
    ui->StringGrid1->verticalHeader()->setVisible(false);
    ui->DateTimePicker1->setDate(QDate::currentDate());

    connect(ui->ComboBox1, &QComboBox::currentIndexChanged, this, [this] { Fill(); });
    connect(ui->DateTimePicker1, &QDateEdit::dateChanged, this, [this] { Fill(); });
    connect(ui->SpeedButton1, &QToolButton::clicked, this, [this] { Step(-1); });
    connect(ui->SpeedButton2, &QToolButton::clicked, this, [this] { Step(1); });
    connect(ui->Button1, &QPushButton::clicked, this, &THistoryWindow::Reload);
}

THistoryWindow::~THistoryWindow() = default;

HistoryZoom THistoryWindow::Zoom() const { return static_cast<HistoryZoom>(ui->ComboBox1->currentIndex()); }

QDate THistoryWindow::Date() const { return ui->DateTimePicker1->date(); }

void THistoryWindow::ShowSpan(HistoryZoom zoom, const QDate &date)
{
    updating_ = true;
    ui->ComboBox1->setCurrentIndex(static_cast<int>(zoom));
    ui->DateTimePicker1->setDate(date);
    updating_ = false;
    Fill();
}

void THistoryWindow::Reload()
{
    // A fresh connection sees everything the recorder has committed since.
    store_.reset();
    store_ = std::make_unique<HistoryStore>(path_, false);
    if (!placed_ && store_->Ok()) {
        placed_ = true;
        if (const auto span = store_->Span()) {
            updating_ = true;
            ui->DateTimePicker1->setDate(DateOfMinute(span->second));
            updating_ = false;
        }
    }
    Fill();
}

std::pair<std::int64_t, std::int64_t> THistoryWindow::Span() const
{
    const QDate d = Date();
    switch (Zoom()) {
    case HistoryZoom::Day: return {MinuteOfDate(d), MinuteOfDate(d.addDays(1))};
    case HistoryZoom::Week: {
        const QDate monday = d.addDays(1 - d.dayOfWeek());
        return {MinuteOfDate(monday), MinuteOfDate(monday.addDays(7))};
    }
    case HistoryZoom::Month: break;
    }
    const QDate first(d.year(), d.month(), 1);
    return {MinuteOfDate(first), MinuteOfDate(first.addMonths(1))};
}

void THistoryWindow::Step(int direction)
{
    const QDate d = Date();
    switch (Zoom()) {
    case HistoryZoom::Day: ui->DateTimePicker1->setDate(d.addDays(direction)); break;
    case HistoryZoom::Week: ui->DateTimePicker1->setDate(d.addDays(7 * direction)); break;
    case HistoryZoom::Month: ui->DateTimePicker1->setDate(d.addMonths(direction)); break;
    }
}

void THistoryWindow::Fill()
{
    if (updating_ || !store_) return;
    const auto [from, to] = Span();
    const HistoryGrain barGrain = Zoom() == HistoryZoom::Day ? HistoryGrain::Hour : HistoryGrain::Day;

    std::vector<HistoryRow> rows, level;
    if (store_->Ok()) {
        rows = store_->Query(from, to, barGrain);
        // The level by minute while minutes are kept, else by hour.
        if (Zoom() == HistoryZoom::Day) level = store_->Query(from, to, HistoryGrain::Minute);
        if (level.empty()) level = store_->Query(from, to, HistoryGrain::Hour);
    }

    // Every period of the span has its bar and its line in the table, also without data.
    std::vector<HistoryRow> periods;
    std::size_t next = 0;
    for (std::int64_t p = from; p < to; p = NextPeriodStart(p, barGrain)) {
        HistoryRow r;
        r.Start = p;
        if (next < rows.size() && rows[next].Start == p) r = rows[next++];
        periods.push_back(r);
    }

    // Downloads and uploads.
    QChart *traffic = NewChart(ui->Chart1);
    auto *down = new QBarSet(tr("Download MB"));
    auto *up = new QBarSet(tr("Upload MB"));
    down->setColor(QColor(0, 128, 0));
    up->setColor(QColor(200, 0, 0));
    QStringList categories;
    double highest = 0;
    for (const HistoryRow &r : periods) {
        *down << r.Down / kMB;
        *up << r.Up / kMB;
        highest = std::max({highest, r.Down / kMB, r.Up / kMB});
        categories << (barGrain == HistoryGrain::Hour ? PeriodText(r.Start, HistoryGrain::Hour).mid(11, 2)
                                                      : PeriodText(r.Start, HistoryGrain::Day).mid(8, 2));
    }
    auto *bars = new QBarSeries;
    bars->append(down);
    bars->append(up);
    traffic->addSeries(bars);
    auto *categoryAxis = new QBarCategoryAxis;
    categoryAxis->append(categories);
    if (categories.size() > 24) { // a month's 31 labels fit only in a smaller face
        QFont small = categoryAxis->labelsFont();
        small.setPointSizeF(small.pointSizeF() * 0.75);
        categoryAxis->setLabelsFont(small);
    }
    auto *mbAxis = new QValueAxis;
    mbAxis->setRange(0, highest > 0 ? highest * 1.1 : 1);
    mbAxis->setLabelFormat(QStringLiteral("%.1f"));
    traffic->addAxis(categoryAxis, Qt::AlignBottom);
    traffic->addAxis(mbAxis, Qt::AlignLeft);
    bars->attachAxis(categoryAxis);
    bars->attachAxis(mbAxis);
    traffic->setTitle(Zoom() == HistoryZoom::Day ? tr("Traffic per hour") : tr("Traffic per day"));

    // The level (the bucket's fill, its highest in each minute or hour) and the limits then.
    QChart *bucket = NewChart(ui->Chart2);
    auto *fill = new QLineSeries;
    auto *throttle = new QLineSeries;
    auto *cutoff = new QLineSeries;
    fill->setName(tr("Bucket level MB"));
    throttle->setName(tr("Throttle limit"));
    cutoff->setName(tr("Cut-off limit"));
    fill->setColor(QColor(0, 64, 128));
    throttle->setPen(QPen(QColor(220, 170, 0), 1.5, Qt::DashLine));
    cutoff->setPen(QPen(QColor(200, 0, 0), 1.5, Qt::DashLine));
    QList<QPointF> fillPoints, throttlePoints, cutoffPoints;
    double top = 0;
    for (const HistoryRow &r : level) {
        const double x = static_cast<double>(ChartMs(r.Start));
        fillPoints << QPointF(x, r.Peak / kMB);
        throttlePoints << QPointF(x, r.Throttle / kMB);
        cutoffPoints << QPointF(x, std::max(0, r.Max - kCutOffMargin) / kMB);
        top = std::max({top, r.Peak / kMB, r.Throttle / kMB, std::max(0, r.Max - kCutOffMargin) / kMB});
    }
    fill->replace(fillPoints);
    throttle->replace(throttlePoints);
    cutoff->replace(cutoffPoints);
    for (QLineSeries *s : {fill, throttle, cutoff}) bucket->addSeries(s);
    auto *timeAxis = new QDateTimeAxis;
    timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(ChartMs(from)), QDateTime::fromMSecsSinceEpoch(ChartMs(to)));
    timeAxis->setFormat(Zoom() == HistoryZoom::Day ? QStringLiteral("HH:mm") : QStringLiteral("dd MMM"));
    timeAxis->setTickCount(Zoom() == HistoryZoom::Day ? 9 : 8);
    auto *levelAxis = new QValueAxis;
    levelAxis->setRange(0, top > 0 ? top * 1.05 : 1);
    levelAxis->setLabelFormat(QStringLiteral("%.0f"));
    bucket->addAxis(timeAxis, Qt::AlignBottom);
    bucket->addAxis(levelAxis, Qt::AlignLeft);
    for (QLineSeries *s : {fill, throttle, cutoff}) {
        s->attachAxis(timeAxis);
        s->attachAxis(levelAxis);
    }
    bucket->setTitle(tr("Bucket level"));

    // The table, the totals and the minutes of restriction.
    ui->StringGrid1->setRowCount(static_cast<int>(periods.size()));
    for (int i = 0; i < static_cast<int>(periods.size()); ++i) {
        const HistoryRow &r = periods[static_cast<std::size_t>(i)];
        const QStringList cells = {PeriodText(r.Start, barGrain), Mb(r.Down), Mb(r.Up), Mb(r.Bucket), Mb(r.Peak),
                                   QString::number(r.ThrottledMinutes), QString::number(r.CutOffMinutes),
                                   QString::number(r.OffPeakMinutes)};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            item->setTextAlignment(c == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignRight | Qt::AlignVCenter);
            ui->StringGrid1->setItem(i, c, item);
        }
    }
    if (!store_->Ok()) {
        ui->Label2->setText(store_->Error());
        ui->Label3->clear();
        return;
    }
    const HistoryRow total = SumRows(rows);
    ui->Label2->setText(tr("Total: %1 MB downloaded, %2 MB uploaded, %3 MB counted towards the bucket")
                            .arg(Mb(total.Down), Mb(total.Up), Mb(total.Bucket)));
    ui->Label3->setText(tr("Throttled: %1 minutes    Cut off: %2 minutes    Off-peak: %3 minutes")
                            .arg(total.ThrottledMinutes)
                            .arg(total.CutOffMinutes)
                            .arg(total.OffPeakMinutes));
}

THistoryWindow *ShowHistoryWindow(QWidget *owner, const QString &databasePath)
{
    auto *window = owner ? owner->findChild<THistoryWindow *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!window) {
        window = new THistoryWindow(databasePath, owner);
        window->setWindowFlag(Qt::Window);
    }
    window->Reload();
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace tarnwick
