#include "monitor/history/HistoryRecorder.h"

#include "monitor/core/AllowancePlan.h"

#include "monitor/accounting/TickBus.h"
#include "monitor/core/Core.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

const QString kSection = QStringLiteral("History");

// A live tick adds one row a minute; only a replay faster than the disk can fill this, and then
// the replay waits for the writer rather than lose minutes.
constexpr std::size_t kQueueLimit = 65536;
// Retention runs on the writer thread when the newest minute enters a new day (and at open).
constexpr std::int64_t kMinutesPerDay = 1440;

QString Folder(const QString &folder, QString (*fallback)())
{
    if (folder.isEmpty()) return fallback();
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

std::int64_t Floor(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

QString HistoryDatabasePath(const QString &dataFolder)
{
    return Folder(dataFolder, DataDirectory) + QStringLiteral("tarnwick-history.db");
}

HistorySettings ReadHistorySettings(const QString &settingsFolder)
{
    const IniFile ini(Folder(settingsFolder, SettingsDirectory) + QStringLiteral("tarnwick.ini"));
    HistorySettings s;
    s.Enabled = ini.ReadBool(kSection, QStringLiteral("enabled"), true);
    // Fewer than one day would drop the day being recorded.
    s.Retention.MinuteDays = std::max(1, ini.ReadInteger(kSection, QStringLiteral("minutedays"), 14));
    s.Retention.HourDays = std::max(1, ini.ReadInteger(kSection, QStringLiteral("hourdays"), 730));
    return s;
}

void MinuteAccumulator::AddSeconds(std::int64_t minute, const TickResult &r, int seconds, bool traffic,
                                   std::vector<HistoryRow> &done)
{
    if (current_ && current_->Start != minute) done.push_back(*Take());
    if (!current_) {
        current_ = HistoryRow{};
        current_->Start = minute;
        current_->Last = minute;
    }
    HistoryRow &m = *current_;
    if (traffic) {
        m.Down += std::max(0, r.TickDownBytes);
        m.Up += std::max(0, r.TickUpBytes);
        m.Bucket += std::max(0, r.TickFapBytes);
    }
    m.Peak = m.Seconds == 0 ? r.FapBytes : std::max(m.Peak, r.FapBytes);
    m.Fill = r.FapBytes;
    m.Max = r.FapMax;
    m.Throttle = r.ThrottleLimit;
    m.ThrottledSeconds += r.Throttled ? seconds : 0;
    m.CutOffSeconds += r.CutOff ? seconds : 0;
    m.OffPeakSeconds += r.OffPeak ? seconds : 0;
    m.Seconds += seconds;
}

void MinuteAccumulator::Add(const TickResult &r, bool restBefore, std::vector<HistoryRow> &done)
{
    if (restBefore && last_) {
        // The passed-over ticks fell one a second after the previous one: counted minute by minute.
        constexpr std::int64_t msPerSecond = 1000, msPerMinute = 60000;
        const auto ms = [](double dateTime) { return static_cast<std::int64_t>(std::llround(dateTime * 86400000.0)); };
        const std::int64_t from = ms(last_->Now);
        std::int64_t missing = (ms(r.Now) - from + msPerSecond / 2) / msPerSecond - 1;
        const std::int64_t keyOffset = MinuteOfDateTime(last_->Now) - Floor(from, msPerMinute);
        std::int64_t at = from + msPerSecond;
        // A longer silence (a replayed year of it) keeps only its last day of resting minutes,
        // as if the program had not run before: writing a year of empty minutes is not worth it.
        constexpr std::int64_t kMostSeconds = 86400;
        if (missing > kMostSeconds) {
            at += (missing - kMostSeconds) * msPerSecond;
            missing = kMostSeconds;
        }
        for (; missing > 0;) {
            const std::int64_t minute = Floor(at, msPerMinute);
            const std::int64_t count = std::min(missing, ((minute + 1) * msPerMinute - at + msPerSecond - 1) / msPerSecond);
            AddSeconds(keyOffset + minute, *last_, static_cast<int>(count), false, done);
            missing -= count;
            at += count * msPerSecond;
        }
    }
    AddSeconds(MinuteOfDateTime(r.Now), r, 1, true, done);
    last_ = r;
}

std::optional<HistoryRow> MinuteAccumulator::Take()
{
    std::optional<HistoryRow> done;
    done.swap(current_);
    return done;
}

HistoryRecorder::HistoryRecorder(const QString &dataFolder, const HistorySettings &settings, QObject *parent,
                                 std::function<void(const QString &)> report)
    : QObject(parent), path_(HistoryDatabasePath(dataFolder)), report_(std::move(report))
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
    done_.clear();
    minute_.Add(r, restBefore_, done_);
    for (const HistoryRow &row : done_) Enqueue(row);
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

std::unique_ptr<HistoryRecorder> StartHistory(bool allowed, QObject *parent)
{
    if (!allowed) return nullptr;
    HistorySettings settings = ReadHistorySettings();
    if (!settings.Enabled) return nullptr;
    // A monthly allowance recounts its cycle from the minutes (the free hours need them), so
    // they are kept for a whole cycle and the days a change of the billing day may reach back.
    if (LoadAllowancePlan().Kind == PlanKind::MonthlyAllowance)
        settings.Retention.MinuteDays = std::max(settings.Retention.MinuteDays, kAllowanceMinuteDays);
    return std::make_unique<HistoryRecorder>(DataDirectory(), settings, parent);
}

} // namespace tarnwick
