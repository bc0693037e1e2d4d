/*
 * Turns a chosen period and the plan into a table of what each device used, and lays the current
 * rates over it. Span() gives the period as a half-open range, Load() reads the report for it on a
 * thread of its own, and Show() fills the grid back on the window's thread. A generation number
 * decides whether an arriving answer still belongs to the latest question. While the tab is
 * hidden, a change of period or plan only marks it stale, and the reading waits for showEvent().
 * Live rates come in separately through ShowLive() and are joined to the rows by device key.
 */
#include "monitor/window/DevicesTab.h"

#include "monitor/core/Core.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/window/DeviceNameDialog.h"
#include "monitor/window/DeviceRates.h"
#include "monitor/window/HistoryUse.h"
#include "monitor/window/HistoryWindow.h"
#include "ui_DevicesTab.h"

#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidgetItem>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tarnwick {

namespace {

// Several roles share a number: KeyRole, BytesRole and ShareRole are all Qt::UserRole, and MacRole
// equals BarRole. That works because they sit in different columns, so a role must be read from
// the column it was written to.
enum Role {
    KeyRole = Qt::UserRole,     // column Name: the device key ("unattributed" for the rest)
    MacRole = Qt::UserRole + 1, // column Name: the MAC, empty when there is none to name
    BytesRole = Qt::UserRole,   // figure columns: the exact bytes
    ShareRole = Qt::UserRole,   // column Share: the share of the period's total
    BarRole = Qt::UserRole + 1, // column Share: the bar's length, 1 for the largest row
    DownPartRole = Qt::UserRole + 2, // column Share: the downloaded part of the row's bytes
    RestRole = Qt::UserRole + 3,     // column Share: the unattributed row's bar is grey
};

const QString kUnattributedKey = QStringLiteral("unattributed");

struct Unit {
    QString Name;
    double Bytes;
};

// An allowance is billed in decimal GB (and MB for small figures); the bucket speaks in the
// program's binary MB, and GB of 1024 MB, as the History window does.
Unit UnitFor(double highest, bool allowance)
{
    // The caller passes the largest figure, and the unit found serves the whole set, so that rows
    // can be compared at a glance. 1,500,000,000 bytes are 1.50 GB for an allowance but 1.40 GB
    // for the bucket.
    if (allowance) return highest >= 1e9 ? Unit{QStringLiteral("GB"), 1e9} : Unit{QStringLiteral("MB"), 1e6};
    return highest >= 1073741824.0 ? Unit{QStringLiteral("GB"), 1073741824.0} : Unit{QStringLiteral("MB"), 1048576.0};
}

// The share as a bar (downloads dark, uploads light; the unattributed rest grey) and the
// percentage right of it, in a fixed room so that the bars of every row start and end alike.
class ShareBar : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        // With the text emptied, the style draws just the cell's background and selection; the
        // percentage is drawn further down in its own place, where the bar cannot run under it.
        opt.text.clear();
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : nullptr;
        if (style) style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

        // Room for the widest percentage is set aside whatever the row's own text is, which is
        // what keeps the bars of all rows on one scale.
        const int textRoom = opt.fontMetrics.horizontalAdvance(QStringLiteral("100.0 %")) + 8;
        const QRect cell = opt.rect.adjusted(4, 0, -4, 0);
        const QRect room(cell.left(), cell.top() + 4, std::max(0, cell.width() - textRoom), std::max(2, cell.height() - 8));
        const double bar = std::clamp(index.data(BarRole).toDouble(), 0.0, 1.0);
        const double downPart = std::clamp(index.data(DownPartRole).toDouble(), 0.0, 1.0);
        const bool rest = index.data(RestRole).toBool();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        painter->fillRect(room, QColor(0, 0, 0, 14));
        const int length = int(std::lround(room.width() * bar));
        if (length > 0) {
            // The upload part is the remainder and is not rounded by itself, so both parts fill
            // the bar exactly. In a room of 200 pixels, a bar of 0.5 with a download part of 0.8
            // is 100 long: 80 dark and 20 light.
            const int down = int(std::lround(length * downPart));
            const QRect downRect(room.left(), room.top(), down, room.height());
            const QRect upRect(room.left() + down, room.top(), length - down, room.height());
            painter->fillRect(downRect, rest ? QColor(140, 140, 140) : QColor(0, 64, 128));
            painter->fillRect(upRect, rest ? QColor(190, 190, 190) : QColor(110, 160, 215));
        }
        painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(QRect(cell.right() - textRoom + 1, cell.top(), textRoom, cell.height()),
                          Qt::AlignRight | Qt::AlignVCenter, text);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setWidth(std::max(size.width(), 200));
        return size;
    }
};

QTableWidgetItem *Item(const QString &text, Qt::Alignment align)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(align | Qt::AlignVCenter);
    return item;
}

} // namespace

TDevicesTab::TDevicesTab(const QString &databasePath, const QString &settingsFolder, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TDevicesTab>()), path_(databasePath), folder_(settingsFolder)
{
    ui->setupUi(this);
    QTableWidget *grid = ui->DeviceGrid;
    grid->setColumnCount(Columns);
    grid->verticalHeader()->setVisible(false);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 8);
    grid->setItemDelegateForColumn(Share, new ShareBar(grid));
    grid->horizontalHeader()->setHighlightSections(false);
    grid->setColumnHidden(Now, true);

    const QDate today = QDate::currentDate();
    ui->FromDate->setDate(QDate(today.year(), today.month(), 1));
    ui->ToDate->setDate(today);
    // Fills the period box before its signal is connected. The tab is not visible yet, so this
    // only marks it stale, and the first reading starts in showEvent().
    SetPlan(plan_);

    connect(ui->PeriodBox, &QComboBox::currentIndexChanged, this, [this] { PeriodChanged(); });
    for (QDateEdit *edit : {ui->FromDate, ui->ToDate})
        connect(edit, &QDateEdit::dateChanged, this, [this] {
            if (!updating_ && CurrentPeriod() == Period::Custom) Reload();
        });
    connect(ui->RefreshButton, &QPushButton::clicked, this, &TDevicesTab::Reload);
    refresh_ = new QTimer(this);
    refresh_->setInterval(60000);
    // Only a period that includes today is read again by itself, and not while another reading is
    // under way, as a new one would make that answer obsolete.
    connect(refresh_, &QTimer::timeout, this, [this] {
        if (!loading_ && HoldsToday()) Load(true);
    });
    connect(ui->NameButton, &QPushButton::clicked, this, &TDevicesTab::NameSelected);
    connect(grid, &QTableWidget::itemSelectionChanged, this, &TDevicesTab::SelectionChanged);
    connect(grid, &QTableWidget::customContextMenuRequested, this, [this, grid](const QPoint &pos) {
        const QTableWidgetItem *item = grid->itemAt(pos);
        if (!item) return;
        // NameSelected() and the state of NameButton both go by the selection, so the clicked row
        // has to be selected before the menu entry is made and enabled.
        grid->selectRow(item->row());
        auto *menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("DeviceMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction *name = menu->addAction(tr("Name..."), this, &TDevicesTab::NameSelected);
        name->setEnabled(ui->NameButton->isEnabled());
        menu->popup(grid->viewport()->mapToGlobal(pos));
    });
}

TDevicesTab::~TDevicesTab()
{
    // A reader still running writes into what it owns only; it is waited for so that no thread
    // outlives the window's database connections' owner.
    for (const QPointer<QThread> &reader : readers_)
        if (reader) reader->wait();
}

void TDevicesTab::SetPlan(const AllowancePlan &plan)
{
    // An empty box means the call from the constructor: the plan then counts as new even though it
    // equals plan_, since the box still has to be filled.
    const bool hadPlan = ui->PeriodBox->count() > 0;
    const Period before = hadPlan ? CurrentPeriod() : Period::Today;
    // The window hands its plan over each time it is opened: the same plan asks nothing again.
    const bool same = hadPlan && plan.Kind == plan_.Kind && plan.BillingDay == plan_.BillingDay;
    plan_ = plan;
    if (same) return;
    const bool allowance = plan_.Kind == PlanKind::MonthlyAllowance;
    // Clearing and refilling the box fires its index signal several times. While updating_ is set,
    // those signals start no reading; the PeriodChanged() at the end asks once for the final
    // choice.
    updating_ = true;
    ui->PeriodBox->clear();
    ui->PeriodBox->addItem(tr("Today"), int(Period::Today));
    ui->PeriodBox->addItem(tr("This week"), int(Period::Week));
    ui->PeriodBox->addItem(tr("This month"), int(Period::Month));
    if (allowance) ui->PeriodBox->addItem(tr("This allowance cycle"), int(Period::Cycle));
    ui->PeriodBox->addItem(tr("Days from... to..."), int(Period::Custom));
    // The former period is kept where the new list still offers it. If "This allowance cycle" was
    // chosen and the plan is now a bucket, findData gives -1 and the choice falls back to "This
    // month".
    const int index = ui->PeriodBox->findData(int(before));
    ui->PeriodBox->setCurrentIndex(index >= 0 ? index : ui->PeriodBox->findData(int(Period::Month)));
    updating_ = false;
    PeriodChanged();
}

void TDevicesTab::SetPeriod(Period period)
{
    // A period the box does not offer, such as Cycle without an allowance, is ignored and the
    // current choice stays.
    const int index = ui->PeriodBox->findData(int(period));
    if (index >= 0) ui->PeriodBox->setCurrentIndex(index);
}

// Read from the item's data and not from its index, because the cycle entry comes and goes and
// moves the custom entry by one.
TDevicesTab::Period TDevicesTab::CurrentPeriod() const { return Period(ui->PeriodBox->currentData().toInt()); }

void TDevicesTab::SetCustomDays(const QDate &from, const QDate &to)
{
    // Each setDate may signal a change. Without updating_, the first one could start a reading
    // from the new first day to the old last day; Invalidate() asks once when both are in place.
    updating_ = true;
    ui->FromDate->setDate(from);
    ui->ToDate->setDate(to);
    updating_ = false;
    if (CurrentPeriod() == Period::Custom) Invalidate();
}

std::pair<std::int64_t, std::int64_t> TDevicesTab::Span() const
{
    // A valid today_ takes the place of the system's date here and in HoldsToday(), so both agree
    // on which day it is.
    const QDate today = today_.isValid() ? today_ : QDate::currentDate();
    switch (CurrentPeriod()) {
    case Period::Today: return HistorySpan(HistoryZoom::Day, today, plan_);
    case Period::Week: return HistorySpan(HistoryZoom::Week, today, plan_);
    case Period::Month: return HistorySpan(HistoryZoom::Month, today, AllowancePlan{}); // the calendar's month
    // The same zoom as the calendar month, but with the real plan, whose billing day then sets the
    // limits.
    case Period::Cycle: return HistorySpan(HistoryZoom::Month, today, plan_);
    case Period::Custom: break;
    }
    // The end is the start of the day after the last one and is itself excluded. From the 3rd to
    // the 5th covers three whole days, and the same day in both fields covers that one day.
    return {MinuteOfDay(ui->FromDate->date()), MinuteOfDay(ui->ToDate->date().addDays(1))};
}

void TDevicesTab::PeriodChanged()
{
    const bool custom = CurrentPeriod() == Period::Custom;
    for (QWidget *w : {static_cast<QWidget *>(ui->FromLabel), static_cast<QWidget *>(ui->FromDate),
                       static_cast<QWidget *>(ui->ToLabel), static_cast<QWidget *>(ui->ToDate)})
        w->setVisible(custom);
    // The date fields are shown or hidden even while SetPlan() refills the box; just the reading
    // is held back.
    if (!updating_) Invalidate();
}

// A visible tab reads at once. A hidden one keeps the mark, so several changes made meanwhile cost
// a single reading when it is shown.
void TDevicesTab::Invalidate()
{
    stale_ = true;
    if (isVisible()) Reload();
}

void TDevicesTab::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    refresh_->start();
    if (stale_) Reload();
}

// No timed readings run behind a hidden tab; showEvent() starts the timer again.
void TDevicesTab::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    refresh_->stop();
}

void TDevicesTab::SetRefreshInterval(int milliseconds)
{
    refresh_->setInterval(milliseconds);
}

bool TDevicesTab::HoldsToday() const
{
    const auto [from, to] = Span();
    const std::int64_t now = MinuteOfDay(today_.isValid() ? today_ : QDate::currentDate());
    // The start of today is tested against the half-open span: a custom period ending today has
    // its end at tomorrow's start and passes, one that ended yesterday ends exactly at now and
    // does not.
    return from <= now && now < to;
}

void TDevicesTab::Reload()
{
    Load(false);
}

void TDevicesTab::Load(bool quiet)
{
    stale_ = false;
    // Raised before the span is checked, so that even a refused period makes the answer of a
    // reader still running obsolete.
    const int generation = ++generation_;
    const auto [from, to] = Span();
    if (to <= from) {
        // The overtaken reader's answer will be dropped without reaching Show(), which otherwise
        // clears this flag; left set, it would keep the timer from ever reading again.
        loading_ = false;
        report_.reset();
        ShowMessage(tr("The last day comes before the first."));
        return;
    }
    loading_ = true;
    // A quiet reading leaves the table as it is until the new figures arrive.
    quiet = quiet && report_ && ui->DevicePages->currentWidget() == ui->DeviceGrid;
    if (!quiet) ShowMessage(tr("Loading…"));
    // The reading of a long history, and reverse DNS names, take their time: on a thread of their
    // own, so that the window never stands still. An answer overtaken by a newer question is dropped.
    auto result = std::make_shared<DevicesAnswer>();
    // The reader works on copies of the paths, the span and the plan and writes only to the shared
    // answer, never to the widget. The shared pointer keeps that answer alive for whichever of
    // thread and handler lets go last.
    QThread *reader = QThread::create([result, path = path_, folder = folder_, from = from, to = to, plan = plan_] {
        *result = ReadDevicesReport(folder, path, from, to, plan, std::chrono::milliseconds(1500));
    });
    // With this tab as the context object, the handler runs on the window's thread, where touching
    // widgets is allowed. The generation is compared there too, so generation_ needs no lock.
    connect(reader, &QThread::finished, this, [this, result, generation, quiet] {
        if (generation == generation_) Show(*result, quiet);
    });
    // The thread object is deleted after it has finished, which turns its QPointer null. The next
    // line sweeps such entries out of readers_, so the list does not grow with each refresh and
    // the destructor waits just for threads that still exist.
    connect(reader, &QThread::finished, reader, &QObject::deleteLater);
    std::erase_if(readers_, [](const QPointer<QThread> &r) { return r.isNull(); });
    readers_.emplace_back(reader);
    reader->start();
}

// The message page replaces the table, so the total and the naming button, which refer to the
// table's rows, are taken back with it.
void TDevicesTab::ShowMessage(const QString &text)
{
    ui->MessageLabel->setText(text);
    ui->DevicePages->setCurrentWidget(ui->MessageLabel);
    ui->TotalLabel->clear();
    ui->NameButton->setEnabled(false);
}

void TDevicesTab::Show(const DevicesAnswer &result, bool quiet)
{
    loading_ = false;
    // A quiet reading that failed (the recorder holding the file a moment) keeps what is shown.
    if (quiet && result.Status != 200) return;
    QTableWidget *grid = ui->DeviceGrid;
    // Selection and scroll position are noted before the grid is emptied. The selection is
    // remembered by device key, because a device may stand in another row after the new reading.
    const int selected = SelectedRow();
    const QString selectedKey = selected >= 0 && grid->item(selected, Name) ? grid->item(selected, Name)->data(KeyRole).toString() : QString();
    const int scrolled = grid->verticalScrollBar()->value();
    // From here until a usable report is stored there is none, so after an error FillLive() shows
    // no rates and the next timed reading counts as a loud one in Load().
    report_.reset();
    if (result.Status == 404) {
        ShowMessage(tr("No usage history has been recorded yet."));
        return;
    }
    if (result.Status != 200) {
        ShowMessage(tr("The usage history cannot be read: %1").arg(result.Error));
        return;
    }
    const DeviceReport &report = result.Report;
    if (report.Devices.empty() && report.TotalDown + report.TotalUp == 0) {
        ShowMessage(tr("Nothing was recorded in this period."));
        return;
    }
    report_ = report;

    const bool allowance = plan_.Kind == PlanKind::MonthlyAllowance;
    // The largest counted figure, the unattributed rest included, sets both the unit of the figure
    // columns and the length of a full bar.
    std::int64_t largest = std::max<std::int64_t>(0, report.Unattributed.Counted);
    for (const DeviceReportRow &r : report.Devices) largest = std::max(largest, r.Counted);
    const Unit unit = UnitFor(double(largest), allowance);
    const QLocale locale = this->locale();
    const auto figure = [&](std::int64_t bytes) {
        auto *item = Item(locale.toString(double(bytes) / unit.Bytes, 'f', 2), Qt::AlignRight);
        item->setData(BytesRole, QVariant::fromValue<qlonglong>(bytes));
        return item;
    };

    grid->clearContents();
    const QString u = QLatin1Char(' ') + unit.Name;
    grid->setHorizontalHeaderLabels({tr("Name"), tr("MAC"), tr("Addresses"), tr("Downloaded") + u, tr("Uploaded") + u,
                                     tr("Counted") + u, tr("Share"), tr("Now")});
    // Headers over their cells: names to the left, figures to the right.
    for (int c = 0; c < Columns; ++c)
        grid->horizontalHeaderItem(c)->setTextAlignment((c < Down ? Qt::AlignLeft : c == Share ? Qt::AlignHCenter : Qt::AlignRight) |
                                                        Qt::AlignVCenter);
    grid->horizontalHeaderItem(Counted)->setToolTip(allowance ? tr("What counts against the allowance: the downloads, and the uploads where the plan counts them, outside the free hours")
                                                              : tr("The downloads: what fills the bucket"));
    grid->horizontalHeaderItem(Share)->setToolTip(tr("Of the period's counted bytes; the bar dark for downloads, light for uploads"));
    // One row more than there are devices: the last belongs to the unattributed traffic.
    grid->setRowCount(int(report.Devices.size()) + 1);
    const auto put = [&](int row, const DeviceReportRow &r, bool rest) {
        auto *name = Item(rest ? tr("Unattributed") : r.Name, Qt::AlignLeft);
        name->setData(KeyRole, rest ? kUnattributedKey : r.Key);
        name->setData(MacRole, r.Mac);
        if (rest) {
            QFont italic = name->font();
            italic.setItalic(true);
            name->setFont(italic);
            name->setToolTip(tr("The gateway's own traffic, and whatever no device was seen for"));
        } else {
            name->setToolTip(r.Name);
        }
        grid->setItem(row, Name, name);
        grid->setItem(row, Mac, Item(r.Mac, Qt::AlignLeft));
        // The cell shows the last address of the list and how many others there are, so three
        // addresses end in "(+2)"; the tooltip lists them all.
        QString addresses = r.Addresses.isEmpty() ? QString() : r.Addresses.last();
        if (r.Addresses.size() > 1) addresses += QStringLiteral(" (+%1)").arg(r.Addresses.size() - 1);
        auto *addressItem = Item(addresses, Qt::AlignLeft);
        addressItem->setToolTip(r.Addresses.join(QLatin1Char('\n')));
        grid->setItem(row, Addresses, addressItem);
        grid->setItem(row, Down, figure(r.Down));
        grid->setItem(row, Up, figure(r.Up));
        grid->setItem(row, Counted, figure(r.Counted));
        const double share = report.Share(r);
        auto *bar = Item(locale.toString(share * 100.0, 'f', 1) + QStringLiteral(" %"), Qt::AlignRight);
        bar->setData(ShareRole, share);
        // The bar is measured against the largest row, unlike the percentage beside it. Rows that
        // counted 600 and 150 get bars of 1.0 and 0.25. When nothing counted, the length is 0 and
        // no division takes place.
        bar->setData(BarRole, largest > 0 ? double(std::max<std::int64_t>(0, r.Counted)) / double(largest) : 0.0);
        // The downloads' part of what counted: all of it unless uploads count too.
        const bool uploadsCount = allowance && plan_.UploadsCount;
        // With uploads counting, 300 down and 100 up give 0.75, so a quarter of the bar is light.
        // Otherwise the whole bar is dark, as it also is for a row without traffic.
        bar->setData(DownPartRole, uploadsCount && r.Down + r.Up > 0 ? double(std::max<std::int64_t>(0, r.Down)) / double(r.Down + r.Up) : 1.0);
        bar->setData(RestRole, rest);
        grid->setItem(row, Share, bar);
        grid->setItem(row, Now, Item(QString(), Qt::AlignRight));
    };
    for (int i = 0; i < int(report.Devices.size()); ++i) put(i, report.Devices[std::size_t(i)], false);
    put(int(report.Devices.size()), report.Unattributed, true);

    // Columns as wide as their figures; long names and address lists are cut at a readable width
    // (their tooltips hold the whole), and the bars take the rest.
    // A quiet reading keeps the widths the user may have given them.
    QHeaderView *header = grid->horizontalHeader();
    // All columns are made adjustable first, then Share alone is set to stretch. In that order the
    // stretch survives, and the widths set in between apply to the other columns.
    header->setSectionResizeMode(QHeaderView::Interactive);
    if (!quiet) {
        grid->resizeColumnsToContents();
        grid->setColumnWidth(Name, std::min(grid->columnWidth(Name) + 8, 200));
        grid->setColumnWidth(Addresses, std::min(grid->columnWidth(Addresses) + 8, 180));
    }
    header->setSectionResizeMode(Share, QHeaderView::Stretch);

    // The totals choose their own unit because they can be far larger than a row: under an
    // allowance, five devices of 300 MB each stand in MB while the line below says 1.50 GB.
    const Unit totalUnit = UnitFor(double(std::max(report.TotalDown, report.TotalUp)), allowance);
    const auto total = [&](std::int64_t bytes) {
        return locale.toString(double(bytes) / totalUnit.Bytes, 'f', 2) + QLatin1Char(' ') + totalUnit.Name;
    };
    QString summary = tr("Total: %1 downloaded, %2 uploaded, %3 counted")
                          .arg(total(report.TotalDown), total(report.TotalUp), total(report.TotalCounted));
    if (report.Devices.empty()) summary += tr(" (no device was seen in this period: all of it is unattributed)");
    ui->TotalLabel->setText(summary);
    ui->DevicePages->setCurrentWidget(grid);
    // The rows were just made with empty Now cells, so the last known rates are written in again
    // without waiting for the next ShowLive().
    FillLive();
    if (!selectedKey.isEmpty())
        for (int row = 0; row < grid->rowCount(); ++row)
            if (grid->item(row, Name) && grid->item(row, Name)->data(KeyRole).toString() == selectedKey) grid->selectRow(row);
    grid->verticalScrollBar()->setValue(scrolled);
    // Called directly because the button also depends on the visible page: ShowMessage() may have
    // disabled it, and no selection signal need follow.
    SelectionChanged();
}

void TDevicesTab::ShowLive(const LiveDevices &devices)
{
    // Kept even when there is no table yet; Show() fills the column from it once the report
    // arrives.
    live_ = devices;
    FillLive();
}

void TDevicesTab::FillLive()
{
    QTableWidget *grid = ui->DeviceGrid;
    // Current rates belong beside today's figures only, so the column is hidden for other periods
    // and as long as either the rates or the report is missing.
    const bool shown = live_ && report_ && CurrentPeriod() == Period::Today;
    grid->setColumnHidden(Now, !shown);
    if (!shown) return;
    const QLocale locale = this->locale();
    for (int row = 0; row < grid->rowCount(); ++row) {
        QTableWidgetItem *item = grid->item(row, Now);
        const QTableWidgetItem *name = grid->item(row, Name);
        if (!item || !name) continue;
        const QString key = name->data(KeyRole).toString();
        // The live list has its own order and may lack a device, so rows are matched by key and
        // never by position.
        const auto found = std::find_if(live_->Devices.begin(), live_->Devices.end(),
                                        [&key](const LiveDevice &d) { return d.Key == key; });
        // A device that is gone or idle has its cell cleared, or the rate of an earlier tick would
        // stay on show.
        if (found == live_->Devices.end() || found->DownRate + found->UpRate <= 0) {
            item->setText(QString());
            item->setToolTip(QString());
            continue;
        }
        item->setText(DeviceRateText(found->DownRate + found->UpRate, locale));
        item->setToolTip(tr("Down %1, up %2")
                             .arg(DeviceRateText(found->DownRate, locale), DeviceRateText(found->UpRate, locale)));
    }
    if (grid->columnWidth(Now) < 90) grid->setColumnWidth(Now, 90);
}

int TDevicesTab::SelectedRow() const
{
    const QList<QTableWidgetItem *> selected = ui->DeviceGrid->selectedItems();
    return selected.isEmpty() ? -1 : selected.first()->row();
}

void TDevicesTab::SelectionChanged()
{
    const int row = SelectedRow();
    const QTableWidgetItem *name = row >= 0 ? ui->DeviceGrid->item(row, Name) : nullptr;
    // A name is stored under a MAC, so a row without one cannot be named, nor can anything while a
    // message covers the table.
    ui->NameButton->setEnabled(name && !name->data(MacRole).toString().isEmpty() && ui->DevicePages->currentWidget() == ui->DeviceGrid);
}

void TDevicesTab::NameSelected()
{
    const int row = SelectedRow();
    const QTableWidgetItem *name = row >= 0 ? ui->DeviceGrid->item(row, Name) : nullptr;
    if (!name) return;
    const QString mac = name->data(MacRole).toString();
    if (mac.isEmpty()) return;
    const QString key = name->data(KeyRole).toString();
    auto *dialog = new TDeviceNameDialog(folder_, mac, name->text(), this);
    dialog->setObjectName(QStringLiteral("DeviceNameDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The key is captured, not the row or its item: the dialog does not block, so a timed reading
    // may replace the items and reorder the rows before OK is pressed.
    connect(dialog, &QDialog::accepted, this, [this, dialog, key] {
        const QString given = dialog->Name();
        if (given.isEmpty()) { // the next source of names applies: the command's naming tells which
            Reload();
            return;
        }
        for (int r = 0; r < ui->DeviceGrid->rowCount(); ++r) {
            QTableWidgetItem *item = ui->DeviceGrid->item(r, Name);
            if (!item || item->data(KeyRole).toString() != key) continue;
            item->setText(given);
            item->setToolTip(given);
        }
        // The kept report gets the new name as well, so that it agrees with the table without
        // another reading.
        if (report_)
            for (DeviceReportRow &r : report_->Devices)
                if (r.Key == key) r.Name = given;
    });
    dialog->open();
}

} // namespace tarnwick
