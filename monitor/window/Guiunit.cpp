#include "monitor/window/Guiunit.h"

#include <QGraphicsOpacityEffect>

#include "monitor/accounting/Credit.h"
#include "monitor/accounting/LimitsShown.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/window/AboutBox.h"
#include "monitor/window/AllowanceView.h"
#include "monitor/window/DeviceRates.h"
#include "monitor/window/DevicesTab.h"
#include "monitor/window/HistoryWindow.h"
#include "monitor/window/PingProbe.h"
#include "monitor/window/TopUpDialog.h"
#include "monitor/window/TrayPicture.h"
#include "monitor/window/TrendIcons.h"
#include "ui_Guiunit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGraphicsLayout>
#include <QGraphicsView>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QValueAxis>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace tarnwick {

TfrmGui *frmGui = nullptr;

namespace {

// TColor values of the window, as RGB.
const QColor kBackground(0, 64, 128); // 8404992
const QColor kLime(0, 255, 0);        // 65280
const QColor kYellow(255, 255, 0);    // 65535
const QColor kRed(255, 0, 0);         // 255
const QColor kGreen(0, 128, 0);       // 32768

constexpr int kWindowWidth = 465;
constexpr double kInitialAxisMax = 256000.0;
constexpr double kAcceptedAxisMax = 262144.0;
constexpr double kSecond = 1.0 / 86400.0;

constexpr int kDesignedPanelWidth = 457;
constexpr int kChartMargin = 4;

// The form was laid out for Arial 11 pixels. Fonts with Arial's widths keep that size; wider
// ones (DejaVu Sans, the usual stand-in on Linux) are set a pixel smaller, which brings their
// widths close to Arial's.
int TextPixelSize()
{
    QFont arial(QStringLiteral("Arial"));
    arial.setPixelSize(11);
    const QString family = QFontInfo(arial).family();
    for (const char *alike : {"Arial", "Liberation Sans", "Arimo"})
        if (family.compare(QLatin1String(alike), Qt::CaseInsensitive) == 0) return 11;
    return 10;
}

// Captions take the width of their text; a value whose caption is wider than the form allowed
// moves right just past it; every value then reaches to the next text or control in its row. So
// no text is cut by its neighbour whatever font the desktop substitutes for Arial. Beside the
// chart a value has two rooms: up to the chart, and for a text too long for that, up to the next
// other control (the chart then makes way, see FitChart). A centred value keeps its designed box,
// so that its texts share one centre.
void FitRows(QWidget *panel, const std::function<void(QLabel *, int, int)> &slot)
{
    const QList<QLabel *> labels = panel->findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    auto sameRow = [](const QWidget *a, const QWidget *b) {
        return a->y() < b->y() + b->height() && b->y() < a->y() + a->height();
    };
    for (QLabel *caption : labels)
        if (!caption->font().bold() && !caption->text().isEmpty())
            caption->resize(caption->sizeHint().width(), caption->height());
    for (QLabel *value : labels) {
        if (!value->font().bold()) continue;
        int captionRight = -1;
        for (QLabel *caption : labels)
            if (!caption->font().bold() && caption->y() == value->y() && caption->x() < value->x())
                captionRight = std::max(captionRight, caption->x() + caption->width());
        if (captionRight + 3 > value->x()) value->move(captionRight + 3, value->y());
    }
    for (QLabel *value : labels) {
        if (!value->font().bold() || (value->alignment() & Qt::AlignHCenter)) continue;
        int limit = panel->maximumWidth() < QWIDGETSIZE_MAX ? panel->maximumWidth() : kWindowWidth;
        int chartLimit = limit;
        for (QWidget *other : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (other == value || other->x() <= value->x() || !sameRow(value, other)) continue;
            if (qobject_cast<QGraphicsView *>(other))
                chartLimit = std::min(chartLimit, other->x() - 2);
            else
                limit = std::min(limit, other->x() - 2);
        }
        const int room = std::max(limit - value->x(), 0);
        value->resize(room, value->height());
        slot(value, room, std::max(std::min(chartLimit, limit) - value->x(), 0));
    }
}

void SetColour(QWidget *w, QPalette::ColorRole role, const QColor &c)
{
    QPalette pal = w->palette();
    pal.setColor(role, c);
    w->setPalette(pal);
}

QString Duration(const std::optional<std::int32_t> &seconds)
{
    return seconds ? FormatDuration(*seconds) : QStringLiteral("-");
}

bool AskYesNo(TfrmGui *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setEscapeButton(QMessageBox::No);
    parent->KeepAbove(&box);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

namespace {

std::unique_ptr<MonitorEngine> EngineOn(MonitorState &state)
{
    EngineOptions options;
    options.SavesLevel = false;
    return std::make_unique<MonitorEngine>(state, options);
}

} // namespace

TfrmGui::TfrmGui(MonitorEngine &engine, QWidget *parent) : TfrmGui(nullptr, &engine, parent) {}

TfrmGui::TfrmGui(MonitorState &state, QWidget *parent) : TfrmGui(EngineOn(state), nullptr, parent) {}

TfrmGui::TfrmGui(std::unique_ptr<MonitorEngine> own, MonitorEngine *engine, QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                              | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      Allowance((engine ? engine : own.get())->Allowance()), state_((engine ? engine : own.get())->State()),
      ui(std::make_unique<Ui::TfrmGui>()), ownEngine_(std::move(own)), engine_(engine ? engine : ownEngine_.get())
{
    ui->setupUi(this);
    if (!frmGui) frmGui = this;
    clock_ = [] { return NowDateTimeValue(); };
    confirm_ = [this](const QString &title, const QString &text) { return AskYesNo(this, title, text); };
    opener_ = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    // Pixel sizes: the designer file can only hold point sizes.
    const int px = TextPixelSize();
    QFont windowFont = font();
    windowFont.setPixelSize(px);
    setFont(windowFont);
    const QString msSansSerif = QStringLiteral("MS Sans Serif");
    for (QWidget *w : findChildren<QWidget *>()) {
        QFont f = w->font();
        // Without the old bitmap face the desktop's default face stands in, far wider than the form
        // allowed: the total beside "Total bytes downloaded so far:" would be pushed under the trend
        // sign. Arial's stand-in keeps the designed widths.
        if (f.family() == msSansSerif && QFontInfo(f).family() != msSansSerif) f.setFamily(QStringLiteral("Arial"));
        f.setPixelSize(w == ui->Label10 ? px + 2 : px);
        w->setFont(f);
    }
    // The chart and the "X" keep their distance from the right edge, as on the designer's form.
    for (QWidget *w : {static_cast<QWidget *>(ui->Chart1), static_cast<QWidget *>(ui->SpeedButton2)})
        w->move(w->x() + kWindowWidth - kDesignedPanelWidth, w->y());
    // Whole inside the window, with the margin the designer's frame gave it on the right.
    ui->Chart1->move(std::min(ui->Chart1->x(), kWindowWidth - kChartMargin - ui->Chart1->width()), ui->Chart1->y());
    chartHome_ = ui->Chart1->geometry();
    FitValues();

    // The dark-blue face with white writing; the menu bar and the status bar keep the desktop's look.
    SetColour(ui->centralwidget, QPalette::Window, kBackground);
    SetColour(ui->centralwidget, QPalette::WindowText, Qt::white);
    SetColour(ui->centralwidget, QPalette::ButtonText, Qt::white);
    SetColour(ui->LMDSimplePanel1, QPalette::Window, Qt::white);
    SetColour(ui->LMDSimplePanel1, QPalette::WindowText, Qt::black);
    SetColour(ui->Label5, QPalette::Window, kLime);
    SetColour(ui->Label10, QPalette::WindowText, kLime);
    SetColour(ui->Label12, QPalette::WindowText, kLime);
    SetColour(ui->LMDSimplePanel2, QPalette::Window, kLime);
    SetColour(ui->LMDSimplePanel3, QPalette::Window, kLime);
    ui->Label5->resize(0, 15);

    ui->Image1->setPixmap(QPixmap::fromImage(DrawTrendIcon(Trend::Up)));
    ui->Image2->setPixmap(QPixmap::fromImage(DrawTrendIcon(Trend::Down)));
    ui->Image3->setPixmap(QPixmap::fromImage(DrawTrendIcon(Trend::Left)));
    ui->Image1->hide();
    ui->Image2->hide();
    ui->Image3->show();
    setWindowIcon(QIcon(ui->Image3->pixmap()));

    statusClear_ = new QTimer(this);
    statusClear_->setSingleShot(true);
    connect(statusClear_, &QTimer::timeout, this, [this] { StatusLabel->clear(); });
    StatusLabel = new QLabel(ui->StatusBar1);
    StatusLabel->setObjectName(QStringLiteral("StatusText"));
    ui->StatusBar1->addWidget(StatusLabel, 1);
    ui->StatusBar1->setFixedHeight(19);

    // Chart: two bare line series, the vertical scale fixed until the options say otherwise. The
    // view made its chart with itself; replacing it would only release (and leak) that one.
    QChart *chart = ui->Chart1->chart();
    chart->legend()->hide();
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundRoundness(0);
    chart->setBackgroundBrush(Qt::white);
    chart->setBackgroundPen(Qt::NoPen);
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    Series1 = new QLineSeries;
    Series1->setObjectName(QStringLiteral("Series1"));
    Series2 = new QLineSeries;
    Series2->setObjectName(QStringLiteral("Series2"));
    // Every point is added in its own colour (upload green, download red), and the line is drawn in it.
    Series1->setPen(QPen(kGreen, 1));
    Series2->setPen(QPen(kRed, 1));
    chart->addSeries(Series1);
    chart->addSeries(Series2);
    axisX_ = new QValueAxis;
    axisY_ = new QValueAxis;
    chart->addAxis(axisX_, Qt::AlignBottom);
    chart->addAxis(axisY_, Qt::AlignLeft);
    for (QLineSeries *s : {Series1, Series2}) {
        s->attachAxis(axisX_);
        s->attachAxis(axisY_);
    }
    axisX_->setVisible(false);
    axisY_->setVisible(false);
    axisY_->setRange(0.0, kInitialAxisMax);
    ui->Chart1->setFrameShape(QFrame::NoFrame);
    ui->Chart1->setRenderHint(QPainter::Antialiasing, false);
    ui->Chart1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ui->Chart1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Menus.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    PopupMenu1->addAction(ui->Show1);
    PopupMenu1->addAction(ui->Minimize1);
    // The window's own ways in, for a user who keeps it in the tray.
    PopupMenu1->addAction(ui->Options1);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N1"));
    PopupMenu1->addAction(ui->Alwaysontop1);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N2"));
    PopupMenu1->addAction(ui->Resetdownloadedsofar1);
    PopupMenu1->addAction(ui->Resetallcounters1);
    PopupMenu1->addSeparator()->setObjectName(QStringLiteral("N4"));
    PopupMenu1->addAction(ui->Close2);
    ui->Alwaysontop1->setChecked(state_.OnTop);
    ApplyOnTop();
    AddTopUp1 = new QAction(QStringLiteral("&Add top-up..."), this);
    AddTopUp1->setObjectName(QStringLiteral("AddTopUp1"));
    connect(AddTopUp1, &QAction::triggered, this, &TfrmGui::AddTopUp1Click);
    topUpAsk_ = [this] { return TTopUpDialog::Ask(this); };
    allowanceView_ = std::make_unique<AllowanceView>(*ui, PopupMenu1, AddTopUp1,
                                                     [this](QLabel *label, const QString &text) { ShowValue(label, text); });
    bucketSlots_ = valueSlots_;
    for (QWidget *panel : {ui->Panel2, ui->Panel3, ui->Panel1})
        for (QLabel *label : panel->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
            bucketGeometry_.insert(label, label->geometry());

    connect(ui->Show1, &QAction::triggered, this, &TfrmGui::Show1Click);
    connect(ui->Minimize1, &QAction::triggered, this, &TfrmGui::Minimize1Click);
    connect(ui->Alwaysontop1, &QAction::triggered, this, &TfrmGui::Alwaysontop1Click);
    connect(ui->Resetdownloadedsofar1, &QAction::triggered, this, &TfrmGui::Resetdownloadedsofar1Click);
    connect(ui->Resetallcounters1, &QAction::triggered, this, &TfrmGui::Resetallcounters1Click);
    connect(ui->Close2, &QAction::triggered, this, &TfrmGui::Close2Click);
    connect(ui->Close1, &QAction::triggered, this, &TfrmGui::Close1Click);
    connect(ui->Options1, &QAction::triggered, this, &TfrmGui::Options1Click);
    // Tools > History...: the usage history recorded in the data folder.
    QAction *history1 = ui->Toola1->addAction(tr("&History..."));
    history1->setObjectName(QStringLiteral("History1"));
    connect(history1, &QAction::triggered, this,
            [this] { KeepAbove(ShowHistoryWindow(this, HistoryDatabasePath())); });
    PopupMenu1->insertAction(PopupMenu1->actions().value(PopupMenu1->actions().indexOf(ui->Options1) + 1), history1);
    // Help > Check for updates: the user asks, and is answered in a box.
    QAction *checkUpdates1 = new QAction(tr("Check for &updates..."), this);
    checkUpdates1->setObjectName(QStringLiteral("CheckForUpdates1"));
    ui->Help1->insertAction(ui->About1, checkUpdates1);
    connect(checkUpdates1, &QAction::triggered, this, &TfrmGui::UpdateCheckRequested);
    connect(ui->InternetandothersatelliteservicesfromKelvara1, &QAction::triggered, this,
            &TfrmGui::InternetandothersatelliteservicesfromKelvara1Click);
    connect(ui->KelvaraSoftware1, &QAction::triggered, this, &TfrmGui::KelvaraSoftware1Click);
    connect(ui->Tarnwickontheweb1, &QAction::triggered, this, &TfrmGui::Tarnwickontheweb1Click);
    connect(ui->About1, &QAction::triggered, this, &TfrmGui::About1Click);
    connect(ui->SpeedButton1, &QToolButton::clicked, this, &TfrmGui::SpeedButton1Click);
    connect(ui->SpeedButton2, &QToolButton::clicked, this, &TfrmGui::SpeedButton2Click);

    AboutBox = new TAboutBox([this](const QUrl &url) { OpenPage(url); }, this);

    // Timers: the tick and the probe wait for the first acceptance; the keeper runs from now on.
    SpeedsTimer = engine_->TickTimer();
    Ticks = &engine_->Bus();
    // The window draws first of the tick's listeners.
    connect(Ticks, &TickBus::Ticked, this, &TfrmGui::Draw);
    PingTimer = new QTimer(this);
    PingTimer->setObjectName(QStringLiteral("PingTimer"));
    PingTimer->setInterval(30000);
    connect(PingTimer, &QTimer::timeout, this, &TfrmGui::PingTimerTimer);
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(100);
    connect(Timer1, &QTimer::timeout, this, &TfrmGui::Timer1Timer);
    Timer1->start();

    // FormCreate: the ping component keeps the time-out, TTL and size loaded at start.
    {
        std::lock_guard<std::mutex> lock(state_.CounterLock);
        state_.Rates.DownSpeedAvg = 0.0f;
    }
    PingProbe = new TPing(this);
    connect(PingProbe, &TPing::DnsLookupDone, this, &TfrmGui::Ping1DnsLookupDone);
    connect(PingProbe, &TPing::EchoReply, this, &TfrmGui::Ping1EchoReply);
    PingProbe->SetTimeout(state_.PingTimeout);
    PingProbe->SetTTL(state_.PingTtl);
    PingProbe->SetSize(state_.PingSize);

    // Until the first tick the tray shows the level as loaded.
    trayPicture_ = DrawTrayPicture(engine_->Resting(), state_.TrayTextMode);
    // Made whatever the desktop has now: Qt docks the icon when a tray appears, which at logon is
    // often after the program has started.
    trayAvailable_ = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    TrayIcon1 = new QSystemTrayIcon(QIcon(QPixmap::fromImage(trayPicture_)), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setToolTip(QStringLiteral("Tarnwick"));
    TrayIcon1->setContextMenu(PopupMenu1);
    TrayIcon1->show();
    if (!TrayAvailable()) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fputs("Tarnwick: no system tray yet; until one appears the window is minimized instead of "
                       "hidden, and its close box ends the program\n",
                       stderr);
        }
    }

    ui->Panel4->hide();
    ui->Panel3->show();
    setFixedSize(kWindowWidth, WindowHeight(true));
}

int TfrmGui::WindowHeight(bool details) const
{
    // The menu bar, the panels and the status bar, and nothing more: the window manager adds the
    // title bar and the borders outside, where the designer's height counted them in.
    return ui->MainMenu1->sizeHint().height() + ui->Panel2->maximumHeight()
           + (details ? ui->Panel3->maximumHeight() : ui->Panel4->maximumHeight())
           + ui->Panel1->maximumHeight() + ui->StatusBar1->height();
}

TfrmGui::~TfrmGui()
{
    if (frmGui == this) frmGui = nullptr;
}

void TfrmGui::SetClock(std::function<double()> clock)
{
    clock_ = std::move(clock);
    engine_->SetClock(clock_);
}
void TfrmGui::SetLocale(const QLocale &locale) { locale_ = locale; }
void TfrmGui::SetConfirm(std::function<bool(const QString &, const QString &)> confirm) { confirm_ = std::move(confirm); }
void TfrmGui::SetUrlOpener(std::function<void(const QUrl &)> opener) { opener_ = std::move(opener); }
void TfrmGui::SetOptionsForm(QWidget *optionsForm) { optionsForm_ = optionsForm; }
void TfrmGui::SetTopUpAsk(std::function<std::optional<std::int64_t>()> ask) { topUpAsk_ = std::move(ask); }
void TfrmGui::SetTrayAvailable(std::function<bool()> available) { trayAvailable_ = std::move(available); }
bool TfrmGui::TrayAvailable() const { return trayAvailable_ && trayAvailable_(); }
QString TfrmGui::StatusText() const { return StatusLabel->text(); }
void TfrmGui::SetStatusText(const QString &text, int clearAfterMs)
{
    StatusLabel->setText(text);
    statusClear_->stop();
    if (clearAfterMs > 0 && !text.isEmpty()) statusClear_->start(clearAfterMs);
}

void TfrmGui::ShowBalloon(const QString &title, const QString &text, bool critical)
{
    if (TrayIcon1) TrayIcon1->showMessage(title, text, critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information);
}
void TfrmGui::SetAlwaysOnTopChecked(bool on)
{
    ui->Alwaysontop1->setChecked(on);
    ApplyOnTop();
}

bool TfrmGui::StaysOnTop() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

namespace {

void SetStaysOnTop(QWidget *window, bool on)
{
    Qt::WindowFlags flags = window->windowFlags();
    if (flags.testFlag(Qt::WindowStaysOnTopHint) == on) return;
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    QWindow *handle = window->windowHandle();
    if (handle && window->isVisible()) {
        // Told to the shown window (the window manager's state changes in place): through the
        // widget the window would be hidden and shown again, and a window manager may then keep
        // its old state.
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
        if (on) window->raise();
        return;
    }
    window->setWindowFlags(flags);
}

} // namespace

void TfrmGui::ApplyOnTop()
{
    // The stay-on-top style follows the setting: with it off the window is an ordinary one.
    SetStaysOnTop(this, state_.OnTop);
}

void TfrmGui::KeepAbove(QWidget *window)
{
    // A window of the program opened while the monitor is kept on top would open under it.
    if (!window || !window->isWindow()) return;
    SetStaysOnTop(window, StaysOnTop());
}
void TfrmGui::SetOpacity(int alpha) { setWindowOpacity(std::clamp(alpha, 0, 255) / 255.0); }

void TfrmGui::ApplyAutoAxis(bool autoAxis)
{
    autoAxis_ = autoAxis;
    if (!autoAxis) axisY_->setRange(0.0, kAcceptedAxisMax);
    ScaleAxes();
}

void TfrmGui::SpeedsTimerTimer()
{
    engine_->Tick();
}

void TfrmGui::ShowTick(const TickResult &r)
{
    TickResult shown = r;
    // A source that is not the engine says nothing of the fill before: the last one drawn.
    shown.PrevFapBytes = drawnFill_.value_or(r.FapBytes);
    Ticks->Publish(shown);
}

void TfrmGui::Draw(const TickResult &r)
{
    drawnFill_ = r.FapBytes;
    if (stale_) ShowStale(false);
    Refresh(r);
    FitChart();
    DrawTray(r);
    AppendChart(r);
}

void TfrmGui::ShowStale(bool stale)
{
    stale_ = stale;
    for (QWidget *panel : {ui->Panel1, ui->Panel2, ui->Panel3}) {
        if (!stale) {
            panel->setGraphicsEffect(nullptr);
            continue;
        }
        auto *dim = new QGraphicsOpacityEffect(panel);
        dim->setOpacity(0.4);
        panel->setGraphicsEffect(dim);
    }
}

void TfrmGui::Refresh(const TickResult &r)
{
    const auto grouped = [this](double v) { return FormatGrouped(v, locale_); };
    const QString perSecond = QStringLiteral(" bytes / s");
    ShowPlanKind(r.Allowance.has_value());

    ShowValue(ui->Label2, grouped(double(r.Totals.TotalDown)));
    ShowValue(ui->Label4, grouped(r.RemainingAllowance) + QStringLiteral(" / ") + grouped(r.FapMax));
    ShowValue(ui->Label7, grouped(r.Rates.DownSpeedAvg) + perSecond);
    ShowValue(ui->Label9, grouped(r.Rates.DownSpeedInstant) + perSecond);
    ShowValue(ui->Label14, Duration(r.FullRecoverySeconds));
    // A limit already passed reads "now", and its time counts to its end.
    const LimitsShown limits = ShowLimits(r);
    const QString now = QStringLiteral("now");
    ShowValue(ui->Label36, limits.BytesToThrottle ? grouped(*limits.BytesToThrottle) : now);
    ShowValue(ui->Label37, limits.BytesToCutOff ? grouped(*limits.BytesToCutOff) : now);
    ShowValue(ui->Label15, ThrottleTimeText(limits));
    ShowValue(ui->Label17, CutOffTimeText(limits));
    ShowValue(ui->Label21, grouped(r.Rates.UpSpeedAvg) + perSecond);
    ShowValue(ui->Label19, grouped(r.Rates.UpSpeedInstant) + perSecond);
    ShowValue(ui->Label32, grouped(double(r.Totals.TotalUp)));
    ShowValue(ui->Label29, grouped(r.Frames.TickPackets));
    ShowValue(ui->Label30, grouped(r.Totals.AvgPacketSize));
    ShowValue(ui->Label28, grouped(double(r.Totals.PacketsReceived)));
    ShowValue(ui->Label33, grouped(double(r.Totals.PacketsSent)));

    // Later states win: normal, then throttled, then cut off.
    QColor colour = kLime;
    QString restriction = QStringLiteral("none");
    if (r.Throttled) {
        colour = kYellow;
        restriction = QStringLiteral("THROTTLED");
    }
    if (r.CutOff) {
        colour = kRed;
        restriction = QStringLiteral("CUT OFF");
    }
    SetColour(ui->Label5, QPalette::Window, colour);
    SetColour(ui->Label10, QPalette::WindowText, colour);
    SetColour(ui->Label12, QPalette::WindowText, colour);
    ui->Label10->setText(restriction);
    ui->Label5->resize(std::max(0, r.LevelBarWidth(ui->LMDSimplePanel1->width())), ui->Label5->height());
    ShowValue(ui->Label12, QString::number(r.LevelPercent) + QLatin1Char('%'));

    // The trend compares with the fill the tick before left; the resets zero it too.
    const std::int32_t previous = r.PrevFapBytes;
    ui->Image1->setVisible(r.FapBytes < previous);
    ui->Image2->setVisible(previous < r.FapBytes);
    ui->Image3->setVisible(previous == r.FapBytes);

    SetColour(ui->LMDSimplePanel2, QPalette::Window, r.Frames.TickDownBytes != 0 ? kRed : kLime);
    SetColour(ui->LMDSimplePanel3, QPalette::Window, r.Frames.TickUpBytes != 0 ? kRed : kLime);
    if (r.Allowance) allowanceView_->Show(*r.Allowance, locale_);
}

void TfrmGui::FitValues()
{
    for (QWidget *panel : {ui->Panel2, ui->Panel3, ui->Panel1})
        FitRows(panel, [this](QLabel *value, int room, int besideChart) {
            // A value keeps its own font: the one in use may be narrowed for a long text.
            const auto old = valueSlots_.constFind(value);
            valueSlots_.insert(value,
                               ValueSlot{room, besideChart, old != valueSlots_.cend() ? old->font : value->font()});
        });
}

void TfrmGui::FitChart()
{
    // The chart keeps its designed right edge, inside the window, and starts right of every value
    // text beside it: a value is never drawn over the chart.
    QWidget *chart = ui->Chart1;
    int left = chartHome_.x();
    for (QLabel *value : chart->parentWidget()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)) {
        if (!value->isVisibleTo(chart->parentWidget()) || value->text().isEmpty() || value->x() >= chartHome_.x()) continue;
        if (value->y() >= chartHome_.bottom() || chartHome_.y() >= value->y() + value->height()) continue;
        left = std::max(left, value->x() + value->fontMetrics().horizontalAdvance(value->text()) + 2);
    }
    const QRect place(left, chartHome_.y(), std::max(0, chartHome_.right() + 1 - left), chartHome_.height());
    if (chart->geometry() != place) chart->setGeometry(place);
}

void TfrmGui::ShowPlanKind(bool allowance)
{
    // Only the local meter's plan can take a top-up (a remote source's cannot).
    AddTopUp1->setEnabled(Allowance.Plan().Kind == PlanKind::MonthlyAllowance);
    if (!allowanceView_->SetAllowance(allowance)) return;
    if (allowance) {
        FitValues();
        return;
    }
    // Back to a bucket: every label where the bucket's captions had it.
    for (auto it = bucketGeometry_.cbegin(); it != bucketGeometry_.cend(); ++it) it.key()->setGeometry(it.value());
    valueSlots_ = bucketSlots_;
}

void TfrmGui::ShowValue(QLabel *label, const QString &text)
{
    label->setText(text);
    const auto slot = valueSlots_.constFind(label);
    if (slot == valueSlots_.cend()) return;
    // A text wider than its room is set narrower, never cut: every digit stays readable. Beside
    // the chart it is fitted to the room before the chart first, and only a text that cannot be
    // made to fit there takes the chart's room (the chart then makes way).
    const auto fit = [&text](QFont font, int room) {
        int width = QFontMetrics(font).horizontalAdvance(text);
        for (int stretch = std::max(50, 100 * room / std::max(width, 1)); width > room && stretch >= 50; --stretch) {
            font.setStretch(stretch);
            width = QFontMetrics(font).horizontalAdvance(text);
        }
        return std::pair{font, width};
    };
    auto [font, width] = fit(slot->font, slot->besideChart);
    if (width > slot->besideChart && slot->room > slot->besideChart) font = fit(slot->font, slot->room).first;
    if (font != label->font()) label->setFont(font);
}

QString TfrmGui::BucketToolTip(const TickResult &r) const
{
    if (r.FapMax == 0) return QStringLiteral("Tarnwick: no FAP limit set");
    const QString restriction = r.CutOff ? QStringLiteral("CUT OFF") : r.Throttled ? QStringLiteral("THROTTLED")
                                                                                   : QStringLiteral("none");
    QString tip = QStringLiteral("Tarnwick: FAP level %1%\nRestrictions: %2").arg(r.LevelPercent).arg(restriction);
    const QString next = NextLimitText(ShowLimits(r));
    if (!next.isEmpty()) tip += QLatin1Char('\n') + next;
    return tip;
}

void TfrmGui::ShowDevices(const LiveDevices &devices)
{
    devices_ = devices;
    devicesAge_.start();
    SetTrayToolTip();
    if (auto *history = findChild<THistoryWindow *>(QString(), Qt::FindDirectChildrenOnly))
        history->Devices()->ShowLive(devices);
}

void TfrmGui::SetTrayToolTip()
{
    QString tip = trayTip_.isEmpty() ? QStringLiteral("Tarnwick") : trayTip_;
    // The figures come every few seconds while per-device counting is on; once they stop coming
    // (counting switched off) the busiest of long ago are not shown as busy now.
    const qint64 keepMs = std::max<qint64>(15000, qint64(devices_ ? devices_->Interval * 3000.0 : 0.0));
    if (devices_ && devicesAge_.isValid() && devicesAge_.elapsed() <= keepMs) {
        const QStringList lines = TopDeviceLines(*devices_, locale_);
        if (!lines.isEmpty()) tip += QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
    }
    if (TrayIcon1 && TrayIcon1->toolTip() != tip) TrayIcon1->setToolTip(tip);
}

void TfrmGui::DrawTray(const TickResult &r)
{
    trayTip_ = r.Allowance ? AllowanceToolTip(*r.Allowance, locale_) : BucketToolTip(r);
    SetTrayToolTip();
    // A picture that cannot be drawn keeps the previous one; the tick goes on with the chart.
    try {
        QImage picture = DrawTrayPicture(r, state_.TrayTextMode);
        if (picture.isNull()) return;
        trayPicture_ = std::move(picture);
        if (TrayIcon1) TrayIcon1->setIcon(QIcon(QPixmap::fromImage(trayPicture_)));
    } catch (...) {
    }
}

void TfrmGui::AppendChart(const TickResult &r)
{
    Series1->append(r.Now, double(r.Frames.TickUpBytes) * 10.0);
    Series2->append(r.Now, double(r.Frames.TickDownBytes));
    DownHistory.append(QString::number(r.Frames.TickDownBytes));
    UpHistory.append(QString::number(r.Frames.TickUpBytes));
    // One point at most per tick: a lowered history length keeps the longer history.
    if (UpHistory.size() > state_.HistLength) {
        UpHistory.removeFirst();
        if (Series1->count() > 0) Series1->remove(0);
    }
    if (DownHistory.size() > state_.HistLength) {
        DownHistory.removeFirst();
        if (Series2->count() > 0) Series2->remove(0);
    }
    ScaleAxes();
}

void TfrmGui::ScaleAxes()
{
    // The hidden time axis spans the history that is kept.
    double first = 0.0, last = 0.0;
    bool any = false;
    for (QLineSeries *s : {Series1, Series2}) {
        if (s->count() == 0) continue;
        const double a = s->at(0).x(), b = s->at(s->count() - 1).x();
        first = any ? std::min(first, a) : a;
        last = any ? std::max(last, b) : b;
        any = true;
    }
    if (any) axisX_->setRange(first, last > first ? last : first + kSecond);

    if (autoAxis_) {
        double low = 0.0, high = 0.0;
        for (QLineSeries *s : {Series1, Series2})
            for (const QPointF &p : s->points()) {
                low = std::min(low, p.y());
                high = std::max(high, p.y());
            }
        axisY_->setRange(low, high > low ? high : low + 1.0);
    }
}

// ---- Menus and buttons -------------------------------------------------------------------------

void TfrmGui::Show1Click()
{
    ShowWindow();
    raise();
    activateWindow();
}

void TfrmGui::Minimize1Click() { PutAway(); }

void TfrmGui::ShowWindow()
{
    putAway_ = false;
    showNormal();
}

void TfrmGui::ShowAfterAcceptance(bool startMinimized)
{
    if (startMinimized)
        PutAway();
    else if (putAway_ || isMinimized())
        ShowWindow();
    else
        show();
}

void TfrmGui::PutAway()
{
    if (TrayAvailable()) {
        hide();
        inTray_ = true;
        putAway_ = false;
        return;
    }
    // A hidden window could not be found again without a tray: minimized, it stays on the taskbar.
    showMinimized();
    putAway_ = true;
}

void TfrmGui::Alwaysontop1Click()
{
    state_.OnTop = !state_.OnTop;
    ui->Alwaysontop1->setChecked(state_.OnTop);
    ApplyOnTop();
    emit OnTopToggled(state_.OnTop);
}

void TfrmGui::Resetdownloadedsofar1Click() { ResetInterfaceCounters(state_); }

void TfrmGui::Resetallcounters1Click()
{
    // The question is asked without the counter lock; only the zeroing takes it.
    if (!confirm_(QStringLiteral("Reset all counters?"),
                  QStringLiteral("This will reset all Tarnwick counters, as well as set your FAP level to maximum. "
                                 "Are you sure you want to proceed?")))
        return;
    ResetFapLevel(state_);
}

void TfrmGui::Close1Click() { emit CloseRequested(); }
void TfrmGui::Close2Click() { emit CloseRequested(); }
void TfrmGui::Options1Click() { emit OptionsRequested(); }

void TfrmGui::OpenPage(const QUrl &url) { opener_(url); }
void TfrmGui::InternetandothersatelliteservicesfromKelvara1Click() { OpenPage(QUrl(SatelliteServicesUrl())); }
void TfrmGui::KelvaraSoftware1Click() { OpenPage(QUrl(SoftwareUrl())); }
void TfrmGui::Tarnwickontheweb1Click() { OpenPage(QUrl(ProductUrl())); }

void TfrmGui::About1Click()
{
    KeepAbove(AboutBox);
    AboutBox->show();
    AboutBox->raise();
    AboutBox->activateWindow();
}

void TfrmGui::AddTopUp1Click()
{
    if (Allowance.Plan().Kind != PlanKind::MonthlyAllowance) return;
    const std::optional<std::int64_t> bytes = topUpAsk_();
    if (!bytes || *bytes <= 0) return;
    Allowance.AddTopUp(*bytes, clock_());
    emit TopUpAdded(Allowance.Plan());
}

void TfrmGui::SpeedButton1Click()
{
    ui->Panel3->show();
    ui->Panel4->hide();
    setFixedSize(kWindowWidth, WindowHeight(true));
}

void TfrmGui::SpeedButton2Click()
{
    ui->Panel3->hide();
    ui->Panel4->show();
    setFixedSize(kWindowWidth, WindowHeight(false));
}

void TfrmGui::closeEvent(QCloseEvent *event)
{
    // The monitor window is not the main form: closing it only puts it away in the tray. Without
    // a tray nothing could bring it back, so the close box then ends the program as "Close" does.
    event->ignore();
    if (TrayAvailable()) {
        PutAway();
        return;
    }
    emit CloseRequested();
}

void TfrmGui::showEvent(QShowEvent *event)
{
    inTray_ = false;
    QMainWindow::showEvent(event);
}

void TfrmGui::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange && !isMinimized()) putAway_ = false;
    QMainWindow::changeEvent(event);
}

// ---- Timers and the latency probe --------------------------------------------------------------

bool TfrmGui::KeeperShouldRaise(bool windowVisible, bool onTop, bool optionsVisible, bool aboutVisible,
                                bool menuOrQuestionOpen)
{
    return windowVisible && onTop && !optionsVisible && !aboutVisible && !menuOrQuestionOpen;
}

void TfrmGui::Timer1Timer()
{
    // A tray that went away would leave the window hidden beyond reach. Asked once a second only:
    // the question may cost a round trip to the session bus.
    if (inTray_ && isHidden() && ++keeperRuns_ % 10 == 0 && !TrayAvailable()) PutAway();

    // Minimized for want of a tray counts as put away, as hidden in the tray would.
    if (!KeeperShouldRaise(isVisible() && !putAway_, state_.OnTop, optionsForm_ && optionsForm_->isVisible(),
                           (AboutBox && AboutBox->isVisible()) || OtherWindowOpen(),
                           QApplication::activePopupWidget() || QApplication::activeModalWidget()))
        return;
    if (isMinimized()) showNormal();
    raise();
}

bool TfrmGui::OtherWindowOpen() const
{
    // Any other window of the program (the history, the update window, a box): raising the monitor
    // would bury it.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w == this || !w->isVisible()) continue;
        // The tray icon's own window (where the desktop embeds it) is no window to the user.
        if (w->windowFlags() & (Qt::BypassWindowManagerHint | Qt::FramelessWindowHint)) continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Window || type == Qt::Dialog) return true;
    }
    return false;
}

void TfrmGui::PingTimerTimer() { PingProbe->DnsLookup(state_.PingHost); }

void TfrmGui::Ping1DnsLookupDone(int /*error*/)
{
    // A failed look-up is not special: the echo goes to the empty result and reports 0 replies.
    PingProbe->SetAddress(PingProbe->LookupResult());
    PingProbe->Ping();
}

void TfrmGui::Ping1EchoReply(int replies)
{
    // No permission to send an echo at all is said, not shown as a host that does not answer.
    ShowValue(ui->Label27, replies != 0                ? QString::number(PingProbe->GetReply().RoundTripMs)
                           : PingProbe->NoPermission() ? QStringLiteral("no ping permission")
                                                       : QStringLiteral("-"));
}

} // namespace tarnwick
