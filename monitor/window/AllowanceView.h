// The monitor window in the terms of a monthly allowance: the same labels, bar and restriction
// line with captions and values that fit a billing cycle, a line saying since when the cycle has
// been counted, and "Add top-up..." in the menus. The window keeps drawing the bucket's figures;
// this view takes over the labels it needs while the tick carries allowance figures, and gives
// every caption back when the plan returns to a bucket.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <QFont>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>

class QAction;
class QLabel;
class QMenu;

namespace Ui {
class TfrmGui;
}

namespace tarnwick {

class AllowanceView {
public:
    // showValue writes a value label the way the window fits its texts. topUp is the
    // "Add top-up..." action, put into the tray menu and the Tools menu only for an allowance.
    AllowanceView(Ui::TfrmGui &ui, QMenu *trayMenu, QAction *topUp,
                  std::function<void(QLabel *, const QString &)> showValue);

    // Switches the captions, the counted-since line and the menus to the plan's kind; true when
    // they changed (the window then fits its values to the new captions again).
    bool SetAllowance(bool allowance);
    bool Allowance() const { return allowance_; }

    // Writes the allowance figures over the bucket's values (call after the bucket's refresh).
    void Show(const AllowanceFigures &a, const QLocale &locale);

    QLabel *CountedLabel() const { return counted_; }

private:
    Ui::TfrmGui &ui_;
    QMenu *trayMenu_;
    QAction *topUp_;
    std::function<void(QLabel *, const QString &)> showValue_;
    QLabel *counted_ = nullptr;
    QFont countedFont_;
    QStringList bucketCaptions_;
    bool allowance_ = false;
    std::optional<std::int64_t> previousLeft_;
};

// The restriction line: "Slowed" once the allowance is used up, otherwise "none".
QString AllowanceRestriction(const AllowanceFigures &a);
// The tray icon's tooltip for an allowance: level, used and left in GB, restriction, days left.
QString AllowanceToolTip(const AllowanceFigures &a, const QLocale &locale);

} // namespace tarnwick
