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

// Where the history lives: tarnwick-history.db in the settings folder.
QString HistoryDatabasePath(const QString &settingsFolder);

// The [History] section of tarnwick.ini in the settings folder: enabled (1), minutedays (14),
// hourdays (730). Day totals are kept for ever.
struct HistorySettings {
    bool Enabled = true;
    HistoryRetention Retention;
};
HistorySettings ReadHistorySettings(const QString &settingsFolder);

// Sums the seconds of one minute; hands the minute over when a tick of a later minute arrives.
class MinuteAccumulator {
public:
    // The minute that this tick closes, if any.
    std::optional<HistoryRow> Add(const TickResult &r);
    // The minute in progress (part of a minute), leaving nothing behind.
    std::optional<HistoryRow> Take();

private:
    std::optional<HistoryRow> current_;
};

class HistoryRecorder : public QObject {
    Q_OBJECT
public:
    // Opens (creating if needed) the database of `settingsFolder` on the writer thread and waits
    // for the outcome. `report` receives the one message about an unusable database, on the
    // calling thread (ReportError when empty).
    HistoryRecorder(const QString &settingsFolder, const HistorySettings &settings, QObject *parent = nullptr,
                    std::function<void(const QString &)> report = {});
    // The minute in progress is written as far as it got, then the writer ends.
    ~HistoryRecorder() override;

    // Listens to `bus` for as long as both live.
    void Listen(TickBus *bus);
    bool Recording() const;
    QString Path() const { return path_; }

    // One tick's figures; cheap: never touches the disk.
    void Add(const tarnwick::TickResult &r);
    // Waits until every finished minute handed over so far is written (tests, shutdown).
    void WaitWritten();

private:
    void WriterLoop(HistorySettings settings);
    void Enqueue(const HistoryRow &row);
    void ReportOnce();

    QString path_;
    std::function<void(const QString &)> report_;
    MinuteAccumulator minute_;

    mutable std::mutex lock_;
    std::condition_variable wake_;    // the writer: rows queued, or stop
    std::condition_variable settled_; // the owner: the queue ran dry, or the writer failed
    std::deque<HistoryRow> queue_;
    bool opened_ = false;
    bool busy_ = false;
    bool stop_ = false;
    bool failed_ = false;
    bool reported_ = false;
    QString error_;
    std::thread writer_;
};

// True when the settings folder is not the program's own (--settings DIR was given).
bool SettingsFolderGiven();

// The recorder for the program's settings folder, or none when history is switched off in
// [History] (or, for a replay, when no settings folder of its own was given: `allowed` false).
std::unique_ptr<HistoryRecorder> StartHistory(const QString &settingsFolder, bool allowed, QObject *parent = nullptr);

} // namespace tarnwick
