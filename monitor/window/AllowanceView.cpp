/*
 * Puts monthly-allowance figures on the monitor window's existing labels, level bar and trend
 * images, and builds the matching tray tooltip. TfrmGui calls SetAllowance on each refresh, which
 * swaps captions and menu entries only when the plan's kind changes. It then writes the bucket's
 * values and, if the tick carries allowance figures, calls Show last so that these overwrite them.
 * Labels that Show does not touch, such as the speeds, keep what the window wrote. The left amount
 * is remembered between calls to Show to give the trend.
 */
#include "monitor/window/AllowanceView.h"

#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Formats.h"
#include "ui_Guiunit.h"

#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>

#include <algorithm>
#include <utility>

namespace tarnwick {

namespace {

const QColor kLime(0, 255, 0);
const QColor kRed(255, 0, 0);

void SetColour(QWidget *w, QPalette::ColorRole role, const QColor &c)
{
    QPalette pal = w->palette();
    pal.setColor(role, c);
    w->setPalette(pal);
}

QString Day(double dateTime) { return FromDateTimeValue(dateTime).toString(QStringLiteral("yyyy-MM-dd")); }
QString Minute(double dateTime) { return FromDateTimeValue(dateTime).toString(QStringLiteral("yyyy-MM-dd HH:mm")); }

// The captions that change, in the order of their allowance texts below.
QList<QLabel *> Captions(Ui::TfrmGui &ui)
{
    return {ui.Label1, ui.Label3, ui.Label13, ui.Label38, ui.Label35, ui.Label16, ui.Label18};
}

// Paired by index with Captions() and with the saved bucket texts, so an entry added or moved here
// must be added or moved there too.
const char *const kAllowanceCaptions[] = {
    "Used this cycle:", "Allowance left:", "Days left in cycle:", "Daily budget:",
    "Used today:",      "Time to run out:", "Projected use:",
};

// The counted-since line shares the restriction row, right of the centred restriction text.
constexpr int kCountedX = 210;
// The right edge falls at 210 + 247 = 457, the same as kDesignedPanelWidth in Guiunit.cpp.
constexpr int kCountedWidth = 247;

// A text wider than its label is set narrower rather than cut.
void FitText(QLabel *label, const QFont &base, const QString &text)
{
    // Starting from the base font, not the label's current one, lets a shorter text return to full
    // width. Stretch falls from 99 one step at a time and stops at 50, even if the text is still
    // wider than the label.
    QFont font = base;
    for (int stretch = 99; QFontMetrics(font).horizontalAdvance(text) > label->width() && stretch >= 50; --stretch)
        font.setStretch(stretch);
    if (font != label->font()) label->setFont(font);
    label->setText(text);
}

} // namespace

QString AllowanceRestriction(const AllowanceFigures &a)
{
    return a.Slowed ? QStringLiteral("Slowed") : QStringLiteral("none");
}

QString AllowanceToolTip(const AllowanceFigures &a, const QLocale &locale)
{
    if (a.Allowance <= 0) return QStringLiteral("Tarnwick: no monthly allowance set");
    QString restriction = AllowanceRestriction(a);
    if (a.FreeHours) restriction += QStringLiteral(" (free hours)");
    return QStringLiteral("Tarnwick: %1% of the monthly allowance left\nUsed %2, left %3\nRestrictions: %4\n%5 days left")
        .arg(a.LevelPercent)
        .arg(AllowanceGigabytes(a.Used, locale), AllowanceGigabytes(a.Left, locale), restriction)
        .arg(a.DaysLeft);
}

AllowanceView::AllowanceView(Ui::TfrmGui &ui, QMenu *trayMenu, QAction *topUp,
                             std::function<void(QLabel *, const QString &)> showValue)
    : ui_(ui), trayMenu_(trayMenu), topUp_(topUp), showValue_(std::move(showValue))
{
    // The bucket captions are read before SetAllowance can replace them; they are the only copy
    // from which it restores them.
    for (QLabel *caption : Captions(ui_)) bucketCaptions_ << caption->text();
    counted_ = new QLabel(ui_.Panel1);
    counted_->setObjectName(QStringLiteral("CountedSince"));
    counted_->setGeometry(kCountedX, 0, kCountedWidth, ui_.Label10->height());
    counted_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    counted_->hide();
    countedFont_ = counted_->font();
}

bool AllowanceView::SetAllowance(bool allowance)
{
    if (allowance == allowance_) return false;
    allowance_ = allowance;
    // Forgetting the old amount makes the first Show after a switch compare the left amount with
    // itself, so no trend is drawn from an earlier allowance period.
    previousLeft_.reset();
    const QList<QLabel *> captions = Captions(ui_);
    for (int i = 0; i < captions.size(); ++i)
        captions[i]->setText(allowance ? QString::fromLatin1(kAllowanceCaptions[i]) : bucketCaptions_[i]);
    counted_->setVisible(allowance);
    // The bucket's resets have nothing to reset in an allowance: its use is the history's.
    ui_.Resetdownloadedsofar1->setVisible(!allowance);
    ui_.Resetallcounters1->setVisible(!allowance);
    if (allowance) {
        // The reset action is hidden by now but still in the tray menu, so it can mark the place
        // for the top-up entry.
        trayMenu_->insertAction(ui_.Resetdownloadedsofar1, topUp_);
        ui_.Toola1->addAction(topUp_);
    } else {
        counted_->clear();
        trayMenu_->removeAction(topUp_);
        ui_.Toola1->removeAction(topUp_);
    }
    return true;
}

void AllowanceView::Show(const AllowanceFigures &a, const QLocale &locale)
{
    const auto gb = [&locale](std::int64_t bytes) { return AllowanceGigabytes(bytes, locale); };

    showValue_(ui_.Label2, gb(a.Used));
    showValue_(ui_.Label4, a.Allowance > 0 ? gb(a.Left) + QStringLiteral(" / ") + gb(a.Allowance)
                                           : QStringLiteral("no allowance set"));
    showValue_(ui_.Label14, QStringLiteral("%1 (renews %2)").arg(a.DaysLeft).arg(Day(a.CycleEnd)));
    showValue_(ui_.Label36, gb(a.DailyBudget));
    QString today = gb(a.UsedToday);
    // A budget of zero would divide by zero, so the share is left out. Whole-number division drops
    // the fraction: 250 used of a budget of 300 gives 83%.
    if (a.DailyBudget > 0)
        today += QStringLiteral(" (%1% of budget)").arg(a.UsedToday * 100 / a.DailyBudget);
    showValue_(ui_.Label37, today);
    showValue_(ui_.Label15, a.TimeToRunOutSeconds ? FormatDuration(*a.TimeToRunOutSeconds) : QStringLiteral("-"));
    QString projected = QStringLiteral("-");
    if (a.Projected) {
        projected = gb(*a.Projected);
        // The run-out day is added only to an existing projection; without one the label stays
        // "-".
        if (a.RunOutAt) projected += QStringLiteral(", out ") + Day(*a.RunOutAt);
    }
    showValue_(ui_.Label17, projected);

    // Used up, the link stays slowed until the cycle ends: as grave as a cut-off, and as red.
    const QColor colour = a.Slowed ? kRed : kLime;
    SetColour(ui_.Label5, QPalette::Window, colour);
    SetColour(ui_.Label10, QPalette::WindowText, colour);
    SetColour(ui_.Label12, QPalette::WindowText, colour);
    ui_.Label10->setText(AllowanceRestriction(a));
    ui_.Label5->resize(std::max(0, a.LevelBarWidth(ui_.LMDSimplePanel1->width())), ui_.Label5->height());
    showValue_(ui_.Label12, QString::number(a.LevelPercent) + QLatin1Char('%'));

    // The trend of what is left: down while traffic counts, up after a top-up.
    const std::int64_t previous = previousLeft_.value_or(a.Left);
    ui_.Image1->setVisible(a.Left > previous);
    ui_.Image2->setVisible(a.Left < previous);
    ui_.Image3->setVisible(a.Left == previous);
    previousLeft_ = a.Left;

    FitText(counted_, countedFont_,
            (a.FreeHours ? QStringLiteral("Free hours now \u00b7 counted since ") : QStringLiteral("Counted since "))
                + Minute(a.CountedSince));
}

} // namespace tarnwick
