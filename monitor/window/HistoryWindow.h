// The usage history window (Tools > History...), in the plan's own terms. For the recharging
// bucket: downloads and uploads per hour, day or month, the bucket level with the throttle and
// cut-off limits, the throttled and cut-off minutes. For a monthly allowance: the use counted
// against the allowance (and what the free hours or uploads left out), the daily budget each day
// began with, the use of the billing cycle against the allowance; its "month" is the billing
// cycle and its year the cycles that begin in it. A table of the same figures and the span's
// totals below the charts. Its "Devices" tab (TDevicesTab) tells which device used it.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/history/HistoryStore.h"

#include <QDate>
#include <QWidget>

#include <memory>

namespace Ui {
class THistoryWindow;
}

namespace tarnwick {

// Month is the calendar month for the bucket and the billing cycle for an allowance.
enum class HistoryZoom { Day, Week, Month, Year };

// The first minute of the span of `zoom` that holds `date` and of the span after it, in the terms
// of `plan` (a week starts on Monday; an allowance's month is its billing cycle, its year the
// cycles that begin in the year).
std::pair<std::int64_t, std::int64_t> HistorySpan(HistoryZoom zoom, const QDate &date, const AllowancePlan &plan);

class TDevicesTab;

class THistoryWindow : public QWidget {
    Q_OBJECT
public:
    // Reads the history database at `databasePath` (never writes it).
    explicit THistoryWindow(const QString &databasePath, QWidget *parent = nullptr);
    ~THistoryWindow() override;

    // The plan whose terms the window speaks in (a bucket until set).
    void SetPlan(const AllowancePlan &plan);
    const AllowancePlan &Plan() const { return plan_; }
    bool Allowance() const { return plan_.Kind == PlanKind::MonthlyAllowance; }

    // Shows the span of `zoom` that holds `date` (a week starts on Monday).
    void ShowSpan(HistoryZoom zoom, const QDate &date);
    // Reads the database again and shows the chosen span; the first time, the latest day recorded.
    void Reload();

    HistoryZoom Zoom() const;
    QDate Date() const;
    // The first minute of the span shown and of the span after it.
    std::pair<std::int64_t, std::int64_t> Span() const;

    // The "Devices" tab.
    TDevicesTab *Devices() const { return devices_; }

    // Places the window on `screen`'s free area (or the primary screen's), no larger than it.
    void FitToScreen(const class QScreen *screen);

private:
    void Fill();
    void FillBucket();
    void FillAllowance();
    void Step(int direction);

    std::unique_ptr<Ui::THistoryWindow> ui;
    QString path_;
    std::unique_ptr<HistoryStore> store_;
    TDevicesTab *devices_ = nullptr;
    AllowancePlan plan_;
    bool updating_ = false;
    bool placed_ = false;
    bool fitted_ = false;
};

// An axis from 0 to a round top in round steps (1, 2, 2.5 or 5 times a power of ten) that holds
// `highest`; the digits after the point that the steps need.
struct RoundAxis {
    double Top = 1.0;
    double Step = 0.2;
    int Decimals = 1;
};
RoundAxis RoundAxisFor(double highest);

// Tools > History...: the owner's history window, made on first use, brought to the front, in
// the terms of the owner's plan (the monitor window's, else the settings file's).
THistoryWindow *ShowHistoryWindow(QWidget *owner, const QString &databasePath);

} // namespace tarnwick
