#include "monitor/options/Mainunit.h"
#include "ui_Mainunit.h"

#include "monitor/accounting/Credit.h"
#include "monitor/capture/DeviceList.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/options/DesktopCapture.h"
#include "monitor/options/RemoteSession.h"
#include "monitor/options/SourcePage.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Plans.h"
#include "monitor/options/AdapterList.h"
#include "monitor/options/AlertsPage.h"
#include "monitor/options/AutoStartRegistration.h"
#include "monitor/options/DesktopApplication.h"
#include "monitor/options/Ipv6Page.h"
#include "monitor/options/PlanKindPage.h"
#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/options/PublicIp.h"
#include "monitor/update/Autoupdate.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/update/UpdateStep.h"
#include "monitor/window/Guiunit.h"

#include <QCloseEvent>
#include <QDate>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QTime>
#include <QPushButton>
#include <QTabBar>
#include <QTimer>

#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

TfrmMain *frmMain = nullptr;

namespace {

const char *const kNoAdapterText = "Please select a network adapter from the Network tab ( first tab ).";
const char *const kNoLanText = "In order to continue you must add at least one LAN IP ( this computer's ).";
const char *const kNoDescription = "No description available";

constexpr double kMsPerDay = 86400000.0;
// How long a failed automatic update check stays on the status line.
constexpr int kPassingStatusMs = 120000;

QDate DateOrigin() { return QDate(1899, 12, 30); }

// The pickers keep the time of day only; the date part is fixed, as the form was designed.
void SetPickerTime(QTimeEdit *picker, double value)
{
    const double fraction = value - std::floor(value);
    auto ms = static_cast<int>(std::llround(fraction * kMsPerDay));
    if (ms >= 86400000) ms = 86400000 - 1;
    if (ms < 0) ms = 0;
    picker->setTime(QTime::fromMSecsSinceStartOfDay(ms));
}

const QString &StyleSheet()
{
    static const QString sheet = QStringLiteral(
        "tarnwick--TfrmMain { background-color: rgb(0, 64, 128); }\n"
        "#TabSheet1, #TabSheet2, #TabSheet3, #PlanPanel, #OffPeakPanel, #OthersPanel { background-color: white; }\n"
        "QTabWidget::pane { background-color: white; border: 1px solid rgb(128, 128, 128); top: -1px; }\n"
        "QTabBar::tab { background-color: rgb(214, 222, 232); color: black; border: 1px solid rgb(128, 128, 128);"
        " padding: 4px 10px; margin-right: 2px; }\n"
        "QTabBar::tab:selected { background-color: white; border-bottom-color: white; }\n"
        // The caption sits in the frame's top line, as on the platform the form was drawn for:
        // the longest one then fits the designed width, and no row is spent on captions.
        "QGroupBox { border: 1px solid rgb(160, 160, 160); border-radius: 3px; margin-top: 7px;"
        " padding-top: 6px; }\n"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 6px;"
        " padding: 0px 2px; background-color: white; }\n"
        // The off-peak box is drawn over the top line of its group as the group's caption. It is
        // not a child of the group: a box inside the disabled group could never be checked again.
        "#GroupBox7 { margin-top: 10px; padding-top: 12px; }\n"
        "#CheckBox6 { background-color: white; padding: 0px 2px; }\n");
    return sheet;
}

// The glyphs of the adding and deleting buttons, drawn here: the libraries carry no images.
QIcon Glyph(bool checkMark)
{
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(checkMark ? QColor(0, 128, 0) : QColor(192, 0, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    if (checkMark) {
        const QPointF tick[] = {{2.5, 8.5}, {6.0, 12.5}, {13.5, 3.5}};
        painter.drawPolyline(tick, 3);
    } else {
        painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        painter.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    }
    painter.end();
    return QIcon(picture);
}

} // namespace

double PickerDatePart()
{
    return static_cast<double>(DateOrigin().daysTo(QDate(2003, 9, 30)));
}

namespace {

EngineOptions EngineOptionsOf(const MainFormOptions &o)
{
    EngineOptions e;
    e.ReplayFile = o.ReplayFile;
    e.Fast = o.ReplayFast;
    e.SavesLevel = o.SavesLevel;
    e.Locale = o.Locale;
    return e;
}

} // namespace

TfrmMain::TfrmMain(MainFormOptions options, QWidget *parent)
    : QWidget(parent), engine_(std::make_unique<MonitorEngine>(EngineOptionsOf(options))), State(engine_->State()),
      ui(new Ui::TfrmMain), options_(std::move(options))
{
    engine_->SetSaveClock([this] { return Now(); });
    engine_->SetSaveGuard([](const std::function<void()> &save) { RunHandler(save); });
    // What the capture and the clock have to say goes to the monitor window's status line.
    engine_->SetReporter([](const QString &text) {
        if (frmGui) frmGui->SetStatusText(text);
    });
    frmMain = this;
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_StyledBackground, true);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    setFont(font);
    setStyleSheet(StyleSheet());
    // White caption on the frame's blue; the box itself keeps its dark check mark on white.
    QPalette below = ui->CheckBox1->palette();
    below.setColor(QPalette::WindowText, Qt::white);
    ui->CheckBox1->setPalette(below);
    ui->PageControl1->setCurrentIndex(0);
    ui->CheckBox6->raise();
    ui->CSpinEdit1->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    ui->CSpinEdit1->setLocale(options_.Locale);
    const QIcon add = Glyph(true);
    const QIcon remove = Glyph(false);
    for (QPushButton *button : {ui->BitBtn1, ui->BitBtn3, ui->BitBtn5}) button->setIcon(add);
    for (QPushButton *button : {ui->BitBtn2, ui->BitBtn4}) button->setIcon(remove);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1);
    Timer1->setSingleShot(true);
    Timer2 = engine_->SaveTimer();

    BUpdatesCheck1 = new TBUpdatesCheck(this);
    BUpdatesCheck1->setObjectName(QStringLiteral("BUpdatesCheck1"));

    ui->DateTimePicker1->setDate(QDate(2003, 9, 30));
    ui->DateTimePicker2->setDate(QDate(2003, 9, 30));

    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });
    connect(ui->Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
    connect(ui->Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
    connect(ui->BitBtn1, &QPushButton::clicked, this, [this] { Guarded([this] { BitBtn1Click(); }); });
    connect(ui->BitBtn2, &QPushButton::clicked, this, [this] { Guarded([this] { BitBtn2Click(); }); });
    connect(ui->BitBtn3, &QPushButton::clicked, this, [this] { Guarded([this] { BitBtn3Click(); }); });
    connect(ui->BitBtn4, &QPushButton::clicked, this, [this] { Guarded([this] { BitBtn4Click(); }); });
    connect(ui->Button3, &QPushButton::clicked, this, [this] { Guarded([this] { Button3Click(); }); });
    connect(ui->ComboBox1, &QComboBox::activated, this, [this] { Guarded([this] { ComboBox1Change(); }); });
    ui->ComboBox1->setPlaceholderText(QStringLiteral("Custom"));
    for (QLineEdit *figure : {ui->Edit5, ui->Edit6, ui->Edit16})
        connect(figure, &QLineEdit::textEdited, this, [this] { Guarded([this] { PlanFiguresEdited(); }); });
    connect(ui->CheckBox6, &QCheckBox::clicked, this, [this] { Guarded([this] { CheckBox6Click(); }); });
    ui->CheckBox6->installEventFilter(this);
    // A single-choice list keeps its one choice: a click below the last device, or Ctrl+click on
    // the chosen one, would otherwise leave none.
    connect(ui->ListBox1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &, const QItemSelection &deselected) { KeepAdapterSelected(deselected); });

    publicIp_ = new PublicIpButtons(ui->Button4, ui->BitBtn5, ui->ListBox2, State, this);
    auto *source = new SourcePage(ui->TabSheet2);
    ui->TabSheet2->layout()->addWidget(source);
    auto *ipv6 = new Ipv6Page(State);
    ui->PageControl1->addTab(ipv6, QStringLiteral("IPv6"));
    AlertsPage *alerts = AddAlertsPage(this);
    planKind_ = AddPlanKindPage(this);
    planKind_->SetToday([this] { return DayOfDateTime(Now()); });
    // A top-up bought while the dialog is open is kept.
    planKind_->SetCurrentPlan([] { return frmGui ? frmGui->Allowance.Plan() : LoadAllowancePlan(); });
    connect(planKind_, &PlanKindPage::PlanAccepted, this, &TfrmMain::AllowancePlanAccepted);
    for (OptionsPage *page : std::initializer_list<OptionsPage *>{ipv6, alerts, planKind_, source})
        if (page) pages_.push_back(page);

    FormCreate();

    // Readable first: with the fonts of a Linux desktop the pages need somewhat more room than
    // the designed client area, so the form takes whichever is larger and stays at that size.
    setFixedSize(QSize(536, 466).expandedTo(minimumSizeHint()));
}

TfrmMain::~TfrmMain()
{
    FormDestroy();
    delete Live;
    Live = nullptr;
    delete ui;
    if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::Guarded(const std::function<void()> &handler)
{
    RunHandler(handler);
}

double TfrmMain::Now() const
{
    return options_.Clock ? options_.Clock() : NowDateTimeValue();
}

void TfrmMain::FormCreate()
{
    State.FirstActivation = true;
    State.CaptureNotStarted = true;
    State.SetLanIps({});
    State.SetIgnoredIps({});
    EnumerateDevices();
    State.Totals.TotalDown = 0;
    State.FapBytes = 0;

    OptionsView view;
    LoadSettings(State, view, Now(), QString(), options_.Locale);
    firstStart_ = !view.FileFound;
    ShowLoadedSettings(view);
    for (OptionsPage *page : pages_) page->Load();
    lastUseKnown_ = view.LastUseKnown;
    // Saving runs from here on, also while the message below waits for the user: a start left
    // at that message must not lose the level when the session ends.
    Timer2->start();
    // On a first start there is no level to lose: the message would only alarm a new user.
    if (!lastUseKnown_ && !firstStart_) {
        const QString title = QString::fromUtf8(kLastUseUnknownTitle);
        const QString text = QString::fromUtf8(kLastUseUnknownText);
        if (options_.ShowMessage) {
            options_.ShowMessage(title, text);
        } else {
            QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
            box.exec();
        }
    }
}

void TfrmMain::EnumerateDevices()
{
    // An adapter without a description is shown with its system name as well: on Linux most
    // devices have none, and a list of identical lines would leave the choice to chance.
    if (options_.Devices) {
        deviceNames_ = options_.DeviceNames;
        deviceNames_.resize(options_.Devices->size());
        for (qsizetype i = 0; i < options_.Devices->size(); ++i) {
            const QString &description = options_.Devices->at(i);
            const QString &name = deviceNames_.at(i);
            ui->ListBox1->addItem(!description.isEmpty() ? description
                                  : !name.isEmpty()     ? DeviceLine(name, QString(), {})
                                                        : QString::fromUtf8(kNoDescription));
        }
        return;
    }
    const DeviceList devices;
    if (!devices.Ok()) {
        // The library's own text stays out of the message, as the user knows it.
        ReportError(QStringLiteral("Error in pcap_findalldevs: ") + QLatin1Char('\n'));
        return;
    }
    for (const pcap_if_t *d = devices.First(); d; d = d->next) {
        ui->ListBox1->addItem(AdapterLine(d));
        deviceNames_.append(QString::fromLocal8Bit(d->name));
    }
}

void TfrmMain::KeepAdapterSelected(const QItemSelection &deselected)
{
    if (deselected.isEmpty() || !ui->ListBox1->selectedItems().isEmpty()) return;
    const QModelIndex previous = deselected.indexes().value(0);
    if (!previous.isValid()) return;
    ui->ListBox1->setCurrentRow(previous.row(), QItemSelectionModel::ClearAndSelect);
}

void TfrmMain::ShowLoadedSettings(const OptionsView &view)
{
    {
        const QSignalBlocker block(ui->ComboBox1);
        ui->ComboBox1->clear();
        ui->ComboBox1->addItems(view.PlanNames);
        ui->ComboBox1->setCurrentIndex(view.PlanIndex >= 0 && view.PlanIndex < ui->ComboBox1->count() ? view.PlanIndex
                                                                                                        : -1);
    }
    int adapter = ResolveAdapterIndex(view.AdapterIndex, view.AdapterName, deviceNames_);
    // A first start offers the adapter that carries the default route; the user can change it.
    if (firstStart_ && adapter < 0) {
        const QString route = options_.DefaultRouteDevice ? options_.DefaultRouteDevice() : DefaultRouteDevice();
        if (!route.isEmpty()) adapter = static_cast<int>(deviceNames_.indexOf(route));
    }
    if (adapter >= 0 && adapter < ui->ListBox1->count()) {
        ui->ListBox1->setCurrentRow(adapter);
    } else {
        ui->ListBox1->clearSelection();
        ui->ListBox1->setCurrentRow(-1);
    }
    ui->ListBox2->clear();
    ui->ListBox2->addItems(State.LanIps);
    ui->ListBox3->clear();
    ui->ListBox3->addItems(State.IgnoredIps);
    ui->CheckBox5->setChecked(view.CheckBox5);

    // The figures as a user would enter them, and the exact values kept while the texts stay.
    shownFigures_.clear();
    ShowFigure(ui->Edit5, State.FapRecharge / 1024.0, State.FapRecharge);
    ShowFigure(ui->Edit6, State.FapMaxOnPeak / 1048576.0, State.FapMaxOnPeak);
    ShowFigure(ui->Edit16, State.ThrottleLimit / 1048576.0, State.ThrottleLimit);
    ShowFigure(ui->Edit17, State.FapMaxOffPeak / 1048576.0, State.FapMaxOffPeak);
    ShowFigure(ui->Edit11, State.FapBytes / 1048576.0, State.FapBytes);
    // A first start's default figures are no plan's, whatever the catalogue's first plan is.
    if (firstStart_) ShowPlanOfFigures();
    ui->CheckBox6->setChecked(view.CheckBox6);
    ui->GroupBox7->setEnabled(view.CheckBox6);
    SetPickerTime(ui->DateTimePicker1, view.DateTimePicker1);
    SetPickerTime(ui->DateTimePicker2, view.DateTimePicker2);

    ui->Edit12->setText(view.Edit12);
    ui->Edit13->setText(view.Edit13);
    ui->Edit14->setText(view.Edit14);
    ui->Edit15->setText(view.Edit15);
    ui->TrackBar1->setValue(view.TrackBar1);
    ui->RadioButton1->setChecked(view.RadioButton1);
    ui->RadioButton2->setChecked(!view.RadioButton1);
    ui->CSpinEdit1->setValue(view.CSpinEdit1);
    ui->CheckBox7->setChecked(view.CheckBox7);
    ui->CheckBox2->setChecked(view.CheckBox2);
    ui->CheckBox3->setChecked(view.CheckBox3);
    ui->CheckBox4->setChecked(view.CheckBox4);
    ui->CheckBox1->setChecked(view.CheckBox1);
}

double TfrmMain::PickerValue(int which) const
{
    const QTimeEdit *picker = which == 1 ? ui->DateTimePicker1 : ui->DateTimePicker2;
    const QDateTime value = picker->dateTime();
    return static_cast<double>(DateOrigin().daysTo(value.date())) + value.time().msecsSinceStartOfDay() / kMsPerDay;
}

// ---- Activation and the automatic acceptance ---------------------------------------------

bool TfrmMain::event(QEvent *e)
{
    if (e->type() == QEvent::WindowActivate) Guarded([this] { FormActivate(); });
    return QWidget::event(e);
}

void TfrmMain::keyPressEvent(QKeyEvent *e)
{
    // A dialog's keys, though the form is the main window rather than a dialog: Esc cancels,
    // Enter accepts (or presses the button that has the focus).
    if (e->modifiers() == Qt::NoModifier || e->modifiers() == Qt::KeypadModifier) {
        if (e->key() == Qt::Key_Escape) {
            ui->Button2->click();
            return;
        }
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            auto *focused = qobject_cast<QPushButton *>(focusWidget());
            (focused ? focused : ui->Button1)->click();
            return;
        }
    }
    QWidget::keyPressEvent(e);
}

void TfrmMain::OrderTabs()
{
    // Tab follows each page from top to bottom and left to right, then the Cancel and Ok buttons,
    // whatever order the pages' controls were made in.
    QWidget *previous = ui->PageControl1->tabBar();
    auto chain = [&previous](QWidget *next) {
        setTabOrder(previous, next);
        previous = next;
    };
    for (int i = 0; i < ui->PageControl1->count(); ++i) {
        QWidget *page = ui->PageControl1->widget(i);
        if (page->layout()) page->layout()->activate();
        QList<QWidget *> stops;
        for (QWidget *w : page->findChildren<QWidget *>()) {
            if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(page)) continue;
            bool inner = false; // a part of a focusable control (a spin box's editor, a list's view)
            for (QWidget *up = w->parentWidget(); up && up != page && !inner; up = up->parentWidget())
                inner = (up->focusPolicy() & Qt::TabFocus) != 0;
            if (!inner) stops << w;
        }
        auto place = [page](const QWidget *w) { return w->mapTo(page, QPoint(0, 0)); };
        std::stable_sort(stops.begin(), stops.end(), [&](const QWidget *a, const QWidget *b) {
            const QPoint pa = place(a), pb = place(b);
            // Controls of one row differ by a few pixels in their tops.
            if (std::abs(pa.y() - pb.y()) > 6) return pa.y() < pb.y();
            return pa.x() < pb.x();
        });
        for (QWidget *w : stops) chain(w);
    }
    chain(ui->Button2);
    chain(ui->Button1);
}

void TfrmMain::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (!tabsOrdered_) {
        tabsOrdered_ = true;
        OrderTabs();
    }
    // A window manager may refuse to activate a new window (focus-stealing prevention): the
    // first showing counts as the first activation, so the automatic acceptance never waits
    // for a click into the window.
    if (State.FirstActivation) Guarded([this] { FormActivate(); });
}

void TfrmMain::FormActivate()
{
    if (!State.FirstActivation) return;
    State.FirstActivation = false;
    Timer1->start();
}

void TfrmMain::Timer1Timer()
{
    Timer1->stop();
    // A desktop that shows a service connects now, from the message loop (a report of an unusable
    // address is a box that a termination can close): its figures never wait for the acceptance.
    StartRemoteSession(this, frmGui, options_.Source);
    if (!ui->CheckBox1->isChecked() && lastUseKnown_) Button1Click();
}

void TfrmMain::Timer2Timer()
{
    engine_->SaveLevelOrThrow();
}

// ---- Acceptance --------------------------------------------------------------------------

static QString FigureText(double value, const QLocale &locale)
{
    // At most three decimals, and no float noise (92.3999996185303 reads 92.4).
    QLocale plain = locale;
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    QString text = plain.toString(value, 'f', 3);
    const QString point = plain.decimalPoint();
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0'))) text.chop(1);
        if (text.endsWith(point)) text.chop(point.size());
    }
    if (text == QStringLiteral("-0")) text = QStringLiteral("0");
    return text;
}

void TfrmMain::ShowFigure(QLineEdit *edit, double value, std::int32_t exact)
{
    const QString text = FigureText(value, options_.Locale);
    edit->setText(text);
    shownFigures_.insert(edit, {text, exact});
}

std::optional<std::int32_t> TfrmMain::Figure(const QLineEdit *edit, double unit, bool floor) const
{
    // A figure left as shown keeps its exact value; the text has only three decimals.
    const auto shown = shownFigures_.constFind(edit);
    if (shown != shownFigures_.cend() && shown->first == edit->text()) return shown->second;
    const auto v = ParseDecimal(edit->text(), options_.Locale);
    if (!v) return std::nullopt;
    return TruncateToInt32(floor ? std::floor(*v * unit) : *v * unit);
}

void TfrmMain::ShowPlanOfFigures()
{
    const int index = ui->ComboBox1->currentIndex();
    if (index < 0 || ReadPlanAllowance(index)) return;
    // The plan's name only while the figures are that plan's.
    const PlanValues plan = ReadPlanValues(index);
    const auto planFigure = [this](const QString &text, double unit, bool floor) -> std::optional<std::int32_t> {
        const auto v = ParseDecimal(text, options_.Locale);
        if (!v) return std::nullopt;
        return TruncateToInt32(floor ? std::floor(*v * unit) : *v * unit);
    };
    const bool same = Figure(ui->Edit5, 1024.0, false) == planFigure(plan.Recharge, 1024.0, false) &&
                      Figure(ui->Edit6, 1048576.0, false) == planFigure(plan.Max, 1048576.0, false) &&
                      Figure(ui->Edit16, 1048576.0, true) == planFigure(plan.Throttle, 1048576.0, true);
    if (!same) {
        const QSignalBlocker block(ui->ComboBox1);
        ui->ComboBox1->setCurrentIndex(-1);
    }
}

bool TfrmMain::ConvertFigures()
{
    auto v = Figure(ui->Edit5, 1024.0, false);
    if (!v) return false;
    State.FapRecharge = *v;
    v = Figure(ui->Edit6, 1048576.0, false);
    if (!v) return false;
    State.FapMaxOnPeak = *v;
    v = Figure(ui->Edit11, 1048576.0, false);
    if (!v) return false;
    {
        std::lock_guard lock(State.CounterLock);
        State.FapBytes = *v;
    }
    v = Figure(ui->Edit17, 1048576.0, false);
    if (!v) return false;
    State.FapMaxOffPeak = *v;
    {
        std::lock_guard lock(State.CounterLock);
        State.FapMax = State.FapMaxOnPeak;
    }
    v = Figure(ui->Edit16, 1048576.0, true);
    if (!v) return false;
    State.ThrottleLimit = *v;
    State.PingHost = ui->Edit12->text();
    auto n = ParseInteger(ui->Edit13->text());
    if (!n) return false;
    // Widened before the product, so a huge time-out cannot overflow.
    State.PingTimeout = TruncateToInt32(static_cast<double>(*n) * 1000.0);
    n = ParseInteger(ui->Edit14->text());
    if (!n) return false;
    State.PingTtl = *n;
    n = ParseInteger(ui->Edit15->text());
    if (!n) return false;
    State.PingSize = *n;
    return true;
}

// Takes the values of one step of the acceptance into the state and applies them, just
// before the writes of that step.
void TfrmMain::TakeAndApply(AcceptStep step)
{
    switch (step) {
    case AcceptStep::TakeHistoryLength: {
        // What the box shows counts, not the last value it held: a text that is not a whole
        // number is 0, and the box then shows it. The box reads its text in its own locale
        // (digits other than ASCII included), so its value is taken, not the bare text.
        const bool whole = ui->CSpinEdit1->hasAcceptableInput();
        if (whole) ui->CSpinEdit1->interpretText();
        State.HistLength = whole ? ui->CSpinEdit1->value() : 0;
        ui->CSpinEdit1->setValue(State.HistLength);
        break;
    }
    case AcceptStep::TakeAutoAxis:
        State.AutoAxis = ui->CheckBox7->isChecked();
        if (frmGui) frmGui->ApplyAutoAxis(State.AutoAxis);
        break;
    case AcceptStep::OnTop:
        State.OnTop = ui->CheckBox3->isChecked();
        break;
    case AcceptStep::ApplyOnTop:
        if (frmGui) frmGui->SetAlwaysOnTopChecked(State.OnTop);
        break;
    case AcceptStep::AutoStart:
        State.AutoStart = ui->CheckBox2->isChecked();
        break;
    case AcceptStep::UseOffPeak:
        State.UseOffPeak = ui->CheckBox6->isChecked();
        break;
    case AcceptStep::ApplyOpacity:
        if (frmGui) frmGui->SetOpacity(ui->TrackBar1->value());
        break;
    case AcceptStep::TakeUseAll192: {
        std::lock_guard lock(State.CounterLock);
        State.UseAll192 = ui->CheckBox5->isChecked();
        break;
    }
    case AcceptStep::OffPeakTimes:
        State.OffPeakStart = PickerValue(1);
        State.OffPeakEnd = PickerValue(2);
        break;
    case AcceptStep::TrayMode:
        State.TrayTextMode = !ui->RadioButton1->isChecked();
        break;
    case AcceptStep::WriteAutoAxis:
    case AcceptStep::WriteHistoryLength:
    case AcceptStep::Ping:
    case AcceptStep::Opacity:
    case AcceptStep::StartMinimized:
    case AcceptStep::UseAll192:
    case AcceptStep::PlanFigures:
    case AcceptStep::AddressLists:
    case AcceptStep::WindowChoices:
        break; // their values were taken before the acceptance (ConvertFigures, the choices)
    }
}

void TfrmMain::Button1Click()
{
    const QList<QListWidgetItem *> adapter = ui->ListBox1->selectedItems();
    // A desktop that shows a service captures nothing here: it needs no adapter and no LAN address.
    const bool showsService = findChild<RemoteSession *>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
    if (adapter.isEmpty() && !showsService) {
        ReportError(QString::fromUtf8(kNoAdapterText));
        return;
    }
    if (ui->ListBox2->count() == 0 && !ui->CheckBox5->isChecked() && !showsService) {
        ReportError(QString::fromUtf8(kNoLanText));
        return;
    }
    for (OptionsPage *page : pages_) {
        QString refusal;
        if (page->Validate(&refusal)) continue;
        // The tab that holds the page comes to the front, with the box at fault focused.
        const auto *widget = dynamic_cast<const QWidget *>(page);
        for (int i = 0; i < ui->PageControl1->count(); ++i)
            if (QWidget *tab = ui->PageControl1->widget(i); tab == widget || tab->isAncestorOf(widget))
                ui->PageControl1->setCurrentWidget(tab);
        ReportError(refusal);
        return;
    }
    if (!adapter.isEmpty()) State.AdapterIndex = ui->ListBox1->row(adapter.first());
    if (!ConvertFigures()) return;

    AcceptedChoices choices;
    choices.TrackBar1 = ui->TrackBar1->value();
    choices.CheckBox4 = ui->CheckBox4->isChecked();
    choices.CheckBox5 = ui->CheckBox5->isChecked();
    choices.CheckBox1 = ui->CheckBox1->isChecked();
    choices.PlanIndex = ui->ComboBox1->currentIndex();
    choices.RadioButton1 = ui->RadioButton1->isChecked();
    choices.AdapterName = deviceNames_.value(State.AdapterIndex);
    // A refused write raises here: the acceptance ends with what was taken so far, and the
    // first acceptance never starts counting while the settings cannot be saved.
    WriteAcceptedSettings(State, choices, [this](AcceptStep step) { TakeAndApply(step); }, QString(), options_.Locale);
    for (OptionsPage *page : pages_) page->Accept();
    if (State.CaptureNotStarted) StartCounting();
    RegisterAutoStart(State.AutoStart);
    hide();
    if (frmGui) frmGui->ShowAfterAcceptance(ui->CheckBox4->isChecked());
    if (State.CaptureNotStarted) {
        State.CaptureNotStarted = false;
        RunUpdateCheck();
    }
}

void TfrmMain::StartCounting()
{
    if (StartRemoteSession(this, frmGui, options_.Source)) {
        ui->ListBox1->setEnabled(false);
        if (frmGui) frmGui->PingTimer->start();
        return;
    }
    if (options_.ReplayFile.isEmpty()) {
        // Live: the capture helper does the capturing, and a capture that ends is tried again.
        Live = new DesktopCapture(*engine_, deviceNames_.value(State.AdapterIndex), frmGui, this);
    } else {
        // A fast replay ticks on the capture's own clock: its ticks come from the replay.
        engine_->StartReplayThread(deviceNames_.value(State.AdapterIndex));
        SniffThread = engine_->ReplayThread();
    }
    ui->ListBox1->setEnabled(false);
    const bool ticksFromReplay = !options_.ReplayFile.isEmpty() && options_.ReplayFast;
    if (frmGui) {
        if (!ticksFromReplay) frmGui->SpeedsTimer->start();
        frmGui->PingTimer->start();
        if (!ticksFromReplay) frmGui->SpeedsTimerTimer();
    }
}

UpdateStepReports TfrmMain::UpdateReports()
{
    UpdateStepReports reports;
    reports.setStatus = [](const QString &text) {
        if (frmGui) frmGui->SetStatusText(text);
    };
    reports.statusFor = [](const QString &text) {
        if (frmGui) frmGui->SetStatusText(text, kPassingStatusMs);
    };
    reports.log = [](const QString &text) { qWarning("Tarnwick: %s", qPrintable(text)); };
    reports.tell = [](const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, frmGui);
        // Raised above the monitor window, which may be kept on top of everything else.
        if (frmGui) frmGui->KeepAbove(&box);
        box.exec();
    };
    return reports;
}

void TfrmMain::RunUpdateCheck()
{
    if (options_.UpdateStep) {
        options_.UpdateStep();
        return;
    }
    if (!frmAutoUpdate) return;
    RunUpdateStep(*BUpdatesCheck1, *frmAutoUpdate, UpdateReports());
}

void TfrmMain::CheckForUpdatesNow()
{
    if (!frmAutoUpdate) return;
    RunRequestedUpdateCheck(*BUpdatesCheck1, *frmAutoUpdate, UpdateReports());
}

void TfrmMain::Button2Click()
{
    if (State.CaptureNotStarted) {
        close();
        return;
    }
    hide();
    if (frmGui) frmGui->show();
}

void TfrmMain::Options1Click()
{
    std::int32_t fapBytes;
    {
        std::lock_guard lock(State.CounterLock);
        fapBytes = State.FapBytes;
    }
    ShowFigure(ui->Edit11, fapBytes / 1048576.0, fapBytes);
    if (frmGui) planKind_->ShowTopUps(frmGui->Allowance.Plan(), DayOfDateTime(Now()));
    if (frmGui) frmGui->hide();
    show();
    raise();
    activateWindow();
}

// ---- Network page ------------------------------------------------------------------------

void TfrmMain::AddAddress(bool lan)
{
    QLineEdit *const boxes[4] = {lan ? ui->Edit1 : ui->Edit7, lan ? ui->Edit2 : ui->Edit8,
                                 lan ? ui->Edit3 : ui->Edit9, lan ? ui->Edit4 : ui->Edit10};
    for (QLineEdit *box : boxes) {
        const auto number = ParseInteger(box->text());
        if (!number) return;
        box->setText(QString::number(*number));
    }
    const QString address = boxes[0]->text() + QLatin1Char('.') + boxes[1]->text() + QLatin1Char('.') +
                            boxes[2]->text() + QLatin1Char('.') + boxes[3]->text();
    const bool added = lan ? State.AddLanIp(address) : State.AddIgnoredIp(address);
    if (!added) return;
    (lan ? ui->ListBox2 : ui->ListBox3)->addItem(address);
    for (QLineEdit *box : boxes) box->clear();
}

void TfrmMain::DeleteAddress(bool lan)
{
    QListWidget *list = lan ? ui->ListBox2 : ui->ListBox3;
    const QList<QListWidgetItem *> selected = list->selectedItems();
    if (selected.isEmpty()) return;
    const int row = list->row(selected.first());
    if (lan)
        State.RemoveLanIpAt(row);
    else
        State.RemoveIgnoredIpAt(row);
    delete list->takeItem(row);
    list->clearSelection();
    list->setCurrentRow(-1);
}

void TfrmMain::BitBtn1Click() { AddAddress(true); }
void TfrmMain::BitBtn2Click() { DeleteAddress(true); }
void TfrmMain::BitBtn3Click() { AddAddress(false); }
void TfrmMain::BitBtn4Click() { DeleteAddress(false); }

// ---- Plan page ---------------------------------------------------------------------------

void TfrmMain::ComboBox1Change()
{
    const int index = ui->ComboBox1->currentIndex();
    if (index < 0) return;
    // A monthly allowance leaves the bucket's boxes as they were: its plan has no bucket figures.
    const std::optional<AllowancePlan> monthly = ReadPlanAllowance(index);
    planKind_->ShowCataloguePlan(monthly);
    if (monthly) return;
    // Read afresh, so edits to the catalogue since the start are seen.
    const PlanValues figures = ReadPlanValues(index);
    ui->Edit5->setText(figures.Recharge);
    ui->Edit6->setText(figures.Max);
    ui->Edit16->setText(figures.Throttle);
}

void TfrmMain::PlanFiguresEdited()
{
    ShowPlanOfFigures();
}

void TfrmMain::Button3Click()
{
    ui->Edit11->setText(QStringLiteral("0"));
}

void TfrmMain::CheckBox6Click()
{
    ui->GroupBox7->setEnabled(ui->CheckBox6->isChecked());
}

void TfrmMain::CheckBox6KeyDown(int)
{
    ui->GroupBox7->setEnabled(ui->CheckBox6->isChecked());
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *e)
{
    if (watched == ui->CheckBox6 && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(e)->key();
        Guarded([this, key] { CheckBox6KeyDown(key); });
    }
    return QWidget::eventFilter(watched, e);
}

// ---- Shutdown ----------------------------------------------------------------------------

void TfrmMain::closeEvent(QCloseEvent *e)
{
    e->accept();
    emit FormClosed();
}

void TfrmMain::StopCounting()
{
    engine_->StopCapture();
    if (Live) Live->Stop();
}

void TfrmMain::FormDestroy()
{
    if (destroyed_) return;
    destroyed_ = true;
    Timer1->stop();
    // Counting stops, then the level is saved.
    engine_->Stop();
}

} // namespace tarnwick
