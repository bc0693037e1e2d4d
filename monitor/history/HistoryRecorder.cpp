#include "monitor/history/HistoryRecorder.h"

#include "monitor/accounting/TickBus.h"
#include "monitor/core/Core.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>

namespace tarnwick {

namespace {

const QString kSection = QStringLiteral("History");

// A live tick adds one row a minute; only a replay faster than the disk can fill this, and then
// the replay waits for the writer rather than lose minutes.
constexpr std::size_t kQueueLimit = 65536;
// Retention runs on the writer thread when the newest minute enters a new day (and at open).
constexpr std::int64_t kMinutesPerDay = 1440;

QString Folder(const QString &settingsFolder)
{
    if (settingsFolder.isEmpty()) return ProgramDirectory();
    return settingsFolder.endsWith(QLatin1Char('/')) ? settingsFolder : settingsFolder + QLatin1Char('/');
}

} // namespace

QString HistoryDatabasePath(const QString &settingsFolder)
{
    return Folder(settingsFolder) + QStringLiteral("tarnwick-history.db");
}

HistorySettings ReadHistorySettings(const QString &settingsFolder)
{
    const IniFile ini(Folder(settingsFolder) + QStringLiteral("tarnwick.ini"));
    HistorySettings s;
    s.Enabled = ini.ReadBool(kSection, QStringLiteral("enabled"), true);
    // Fewer than one day would drop the day being recorded.
    s.Retention.MinuteDays = std::max(1, ini.ReadInteger(kSection, QStringLiteral("minutedays"), 14));
    s.Retention.HourDays = std::max(1, ini.ReadInteger(kSection, QStringLiteral("hourdays"), 730));
    return s;
}

std::optional<HistoryRow> MinuteAccumulator::Add(const TickResult &r)
{
    const std::int64_t minute = MinuteOfDateTime(r.Now);
    std::optional<HistoryRow> done;
    if (current_ && current_->Start != minute) done = Take();
    if (!current_) {
        current_ = HistoryRow{};
        current_->Start = minute;
        current_->Last = minute;
    }
    HistoryRow &m = *current_;
    m.Down += std::max(0, r.TickDownBytes);
    m.Up += std::max(0, r.TickUpBytes);
    m.Bucket += std::max(0, r.TickFapBytes);
    m.Fill = r.FapBytes;
    m.Peak = m.Seconds == 0 ? r.FapBytes : std::max(m.Peak, r.FapBytes);
    m.Max = r.FapMax;
    m.Throttle = r.ThrottleLimit;
    m.ThrottledSeconds += r.Throttled ? 1 : 0;
    m.CutOffSeconds += r.CutOff ? 1 : 0;
    m.OffPeakSeconds += r.OffPeak ? 1 : 0;
    m.Seconds += 1;
    return done;
}

std::optional<HistoryRow> MinuteAccumulator::Take()
{
    std::optional<HistoryRow> done;
    done.swap(current_);
    return done;
}

HistoryRecorder::HistoryRecorder(const QString &settingsFolder, const HistorySettings &settings, QObject *parent,
                                 std::function<void(const QString &)> report)
    : QObject(parent), path_(HistoryDatabasePath(settingsFolder)), report_(std::move(report))
{
    writer_ = std::thread([this, settings] { WriterLoop(settings); });
    std::unique_lock lock(lock_);
    settled_.wait(lock, [this] { return opened_; });
    lock.unlock();
    ReportOnce();
}

HistoryRecorder::~HistoryRecorder()
{
    if (auto partial = minute_.Take()) Enqueue(*partial);
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    ReportOnce();
}

void HistoryRecorder::Listen(TickBus *bus)
{
    if (bus) connect(bus, &TickBus::Ticked, this, &HistoryRecorder::Add);
}

bool HistoryRecorder::Recording() const
{
    std::lock_guard lock(lock_);
    return !failed_;
}

void HistoryRecorder::Add(const TickResult &r)
{
    if (auto done = minute_.Add(r)) Enqueue(*done);
    ReportOnce();
}

void HistoryRecorder::Enqueue(const HistoryRow &row)
{
    {
        std::unique_lock lock(lock_);
        if (failed_) return;
        settled_.wait(lock, [this] { return queue_.size() < kQueueLimit || failed_; });
        if (failed_) return;
        queue_.push_back(row);
    }
    wake_.notify_one();
}

void HistoryRecorder::WaitWritten()
{
    std::unique_lock lock(lock_);
    settled_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
}

void HistoryRecorder::ReportOnce()
{
    QString text;
    {
        std::lock_guard lock(lock_);
        if (!failed_ || reported_) return;
        reported_ = true;
        text = error_;
    }
    text = QStringLiteral("The usage history is not being recorded: %1. Tarnwick goes on counting without it; "
                          "the file has been left as it is.")
               .arg(text);
    if (report_)
        report_(text);
    else
        ReportError(text);
}

void HistoryRecorder::WriterLoop(HistorySettings settings)
{
    QString failure;
    std::unique_ptr<QLockFile> guard;
    std::unique_ptr<HistoryStore> store;

    // One copy of Tarnwick writes a history: a second one on the same folder would count the
    // same minutes twice.
    guard = std::make_unique<QLockFile>(path_ + QStringLiteral(".lock"));
    guard->setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!guard->tryLock(0)) {
        qint64 pid = 0;
        QString host, app;
        if (guard->error() == QLockFile::LockFailedError && guard->getLockInfo(&pid, &host, &app))
            failure = QStringLiteral("%1 is in use by another copy of Tarnwick (process %2)").arg(path_).arg(pid);
        else
            failure = QStringLiteral("%1 cannot be locked (the folder is not writable)").arg(path_);
        guard.reset();
    } else {
        store = std::make_unique<HistoryStore>(path_, true);
        if (!store->Ok())
            failure = store->Error();
        else
            store->ApplyRetention(store->NewestMinute(), settings.Retention);
        if (!store->Ok()) failure = store->Error();
    }

    {
        std::lock_guard lock(lock_);
        opened_ = true;
        if (!failure.isEmpty()) {
            failed_ = true;
            error_ = failure;
        }
    }
    settled_.notify_all();
    if (!failure.isEmpty()) return;

    std::int64_t retainedDay = store->NewestMinute() / kMinutesPerDay;
    std::vector<HistoryRow> batch;
    for (;;) {
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) break; // stop, nothing left
            batch.assign(queue_.begin(), queue_.end());
            queue_.clear();
            busy_ = true;
        }
        settled_.notify_all(); // room in the queue again
        bool ok = store->Write(batch);
        if (ok) {
            const std::int64_t newest = batch.back().Start;
            if (newest / kMinutesPerDay != retainedDay) {
                retainedDay = newest / kMinutesPerDay;
                ok = store->ApplyRetention(newest, settings.Retention);
            }
        }
        {
            std::lock_guard lock(lock_);
            busy_ = false;
            if (!ok) {
                failed_ = true;
                error_ = store->Error();
                queue_.clear();
            }
        }
        settled_.notify_all();
        if (!ok) break;
    }
    store.reset();
    if (guard) guard->unlock();
}

bool SettingsFolderGiven()
{
    const QString own = ProgramDirectoryOf(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
    return QDir(ProgramDirectory()) != QDir(own);
}

std::unique_ptr<HistoryRecorder> StartHistory(const QString &settingsFolder, bool allowed, QObject *parent)
{
    if (!allowed) return nullptr;
    const HistorySettings settings = ReadHistorySettings(settingsFolder);
    if (!settings.Enabled) return nullptr;
    return std::make_unique<HistoryRecorder>(settingsFolder, settings, parent);
}

} // namespace tarnwick
