// Records the usage history from the ticks' figures: the tick's owner hands every TickResult to
// Add (connected to the TickBus); a finished minute goes to a writer thread, which owns the
// database, so the tick never waits for the disk. A database that cannot be used is reported once
// and the monitor goes on without history.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/history/HistoryStore.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tarnwick {

class TickBus;

// Where the history lives: tarnwick-history.db in the data folder (DataDirectory() when empty).
QString HistoryDatabasePath(const QString &dataFolder = QString());

// The [History] section of tarnwick.ini in the settings folder (SettingsDirectory() when empty):
// enabled (1), minutedays (14), hourdays (730). Day totals are kept for ever.
struct HistorySettings {
    bool Enabled = true;
    HistoryRetention Retention;
    // After a failed write the writer tries again after RetryFirstMs, doubling up to RetryMostMs;
    // meanwhile it keeps up to KeepMinutes minutes in memory (the oldest go first beyond that).
    int RetryFirstMs = 1000;
    int RetryMostMs = 60000;
    std::size_t KeepMinutes = 7 * 1440;
};
HistorySettings ReadHistorySettings(const QString &settingsFolder = QString());

// Sums the seconds of one minute; hands the minute over when a tick of a later minute arrives.
class MinuteAccumulator {
public:
    // Adds a tick; the minutes it closes are appended to `done`. With `restBefore`, the seconds
    // since the previous tick that had no tick of their own count as ticks that found the model
    // at rest: the previous tick's figures without traffic.
    void Add(const TickResult &r, bool restBefore, std::vector<HistoryRow> &done);
    // The minute in progress (part of a minute), leaving nothing behind.
    std::optional<HistoryRow> Take();

private:
    void AddSeconds(std::int64_t minute, const TickResult &r, int seconds, bool traffic, std::vector<HistoryRow> &done);

    std::optional<HistoryRow> current_;
    std::optional<TickResult> last_;
};

class HistoryRecorder : public QObject {
    Q_OBJECT
public:
    // Opens (creating if needed) the database in `dataFolder` on the writer thread and waits
    // for the outcome. `report` receives the one message about an unusable database, on the
    // calling thread (ReportError when empty).
    HistoryRecorder(const QString &dataFolder, const HistorySettings &settings, QObject *parent = nullptr,
                    std::function<void(const QString &)> report = {});
    // The minute in progress is written as far as it got, then the writer ends.
    ~HistoryRecorder() override;

    // Listens to `bus` for as long as both live.
    void Listen(TickBus *bus);
    // The tick's owner passes over seconds in which the model is at rest (a fast replay does):
    // they are counted as the ticks they stand for, so every minute of the run has its row (of a
    // silence longer than a day, the minutes of its last day).
    void CountPassedOverTicks(bool on) { restBefore_ = on; }
    // Whether the history is being written now: false while a write fails (the minutes wait in
    // memory) and for good when the file cannot be used.
    bool Recording() const;
    // Why not, when not.
    QString Problem() const;
    // Minutes waiting in memory for the disk, and minutes dropped because too many waited.
    std::size_t Waiting() const;
    std::size_t Lost() const;
    QString Path() const { return path_; }

    // One tick's figures; cheap: never touches the disk.
    void Add(const tarnwick::TickResult &r);
    // Waits until every finished minute handed over so far has been tried (written, or waiting
    // in memory after a failed write) (tests, shutdown).
    void WaitWritten();

private:
    void WriterLoop(HistorySettings settings);
    void Enqueue(const HistoryRow &row);
    void ReportOnce();
    void SetProblem(const QString &text); // under lock_; empty: written again

    QString path_;
    std::function<void(const QString &)> report_;
    MinuteAccumulator minute_;
    bool restBefore_ = false;
    std::vector<HistoryRow> done_;

    mutable std::mutex lock_;
    std::condition_variable wake_;    // the writer: rows queued, or stop
    std::condition_variable settled_; // the owner: the queue ran dry, or the writer failed
    std::deque<HistoryRow> queue_;
    bool opened_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool failed_ = false;  // for good: the file cannot be used
    bool failing_ = false; // for now: the last write failed, the minutes wait
    bool reported_ = false;
    QString error_;
    std::size_t waiting_ = 0;
    std::size_t lost_ = 0;
    std::thread writer_;
};

// Days of minute rows kept at least while the plan is a monthly allowance.
inline constexpr int kAllowanceMinuteDays = 35;

// The recorder of the program's data folder, or none when history is switched off in [History],
// or when the run keeps nothing of its own (`allowed` false: a replay without --settings).
std::unique_ptr<HistoryRecorder> StartHistory(bool allowed, QObject *parent = nullptr);

} // namespace tarnwick
