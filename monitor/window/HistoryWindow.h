// The usage history window (Tools > History...): downloads and uploads per hour of a day or per
// day of a week or month, the bucket level over the same span with the throttle and cut-off
// limits, a table of the same figures, the span's totals and its throttled and cut-off minutes.
#pragma once

#include "monitor/history/HistoryStore.h"

#include <QDate>
#include <QWidget>

#include <memory>

namespace Ui {
class THistoryWindow;
}

namespace tarnwick {

enum class HistoryZoom { Day, Week, Month };

class THistoryWindow : public QWidget {
    Q_OBJECT
public:
    // Reads the history database at `databasePath` (never writes it).
    explicit THistoryWindow(const QString &databasePath, QWidget *parent = nullptr);
    ~THistoryWindow() override;

    // Shows the span of `zoom` that holds `date` (a week starts on Monday).
    void ShowSpan(HistoryZoom zoom, const QDate &date);
    // Reads the database again and shows the chosen span; the first time, the latest day recorded.
    void Reload();

    HistoryZoom Zoom() const;
    QDate Date() const;
    // The first minute of the span shown and of the span after it.
    std::pair<std::int64_t, std::int64_t> Span() const;

private:
    void Fill();
    void Step(int direction);

    std::unique_ptr<Ui::THistoryWindow> ui;
    QString path_;
    std::unique_ptr<HistoryStore> store_;
    bool updating_ = false;
    bool placed_ = false;
};

// Tools > History...: the owner's history window, made on first use, brought to the front.
THistoryWindow *ShowHistoryWindow(QWidget *owner, const QString &databasePath);

} // namespace tarnwick
