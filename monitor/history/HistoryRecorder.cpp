#include "monitor/history/HistoryRecorder.h"

#include "monitor/core/AllowancePlan.h"

#include "monitor/accounting/TickBus.h"
#include "monitor/core/Core.h"
#include "platform/IniFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include "monitor/core/Notices.h"
#include "monitor/core/SettingsValues.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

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

// Why a folder refuses a new file, in the user's terms.
QString FolderProblem(const QString &folder)
{
    struct statvfs fs {};
    const QByteArray path = folder.toLocal8Bit();
    if (::statvfs(path.constData(), &fs) == 0) {
        if (fs.f_flag & ST_RDONLY) return QStringLiteral("the file system is read-only");
        if (fs.f_bavail * std::uint64_t(fs.f_frsize) < 64 * 1024 || (fs.f_files > 0 && fs.f_favail == 0))
            return QStringLiteral("the disk is full");
    }
    if (::access(path.constData(), W_OK) != 0) return QStringLiteral("the folder is not writable");
    return QStringLiteral("the lock file cannot be made");
}

void PrintNotice(const QString &text)
{
    const QByteArray bytes = QStringLiteral("tarnwick: %1\n").arg(text).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
    std::fflush(stderr);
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
    const SectionValues values(ini, kSection);
    s.Enabled = values.Flag(QStringLiteral("enabled"), true);
    // Fewer than one day would drop the day being recorded.
    s.Retention.MinuteDays = values.Integer(QStringLiteral("minutedays"), 14, 1, 36500);
    s.Retention.HourDays = values.Integer(QStringLiteral("hourdays"), 730, 1, 36500);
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
        m.Down += std::max<std::int64_t>(0, r.Frames.TickDownBytes);
        m.Up += std::max<std::int64_t>(0, r.Frames.TickUpBytes);
        m.Bucket += std::max<std::int64_t>(0, r.Frames.TickFapBytes);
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
        constexpr std::int64_t msPerSecond = 1000, msPerMinute = 60000;
        // A longer silence (a replayed year of it) keeps only its last day of resting minutes,
        // as if the program had not run before: writing a year of empty minutes is not worth it.
        constexpr std::int64_t kMostSeconds = 86400;
        if (r.UnixTime > 0 && last_->UnixTime > 0) {
            // The passed-over ticks fell one a real second after the previous one, each booked to
            // the local minute it showed: across a change of the clocks an hour has no minutes,
            // or its minutes twice the seconds.
            const auto ms = [](double unixTime) { return static_cast<std::int64_t>(std::llround(unixTime * 1000.0)); };
            const std::int64_t from = ms(last_->UnixTime);
            std::int64_t missing = (ms(r.UnixTime) - from + msPerSecond / 2) / msPerSecond - 1;
            std::int64_t at = from + msPerSecond;
            if (missing > kMostSeconds) {
                at += (missing - kMostSeconds) * msPerSecond;
                missing = kMostSeconds;
            }
            // The local label of the previous tick fixes where a real minute's seconds begin
            // within the local minute (the capture's clock runs on whole milliseconds).
            const std::int64_t localFrom = static_cast<std::int64_t>(std::llround(last_->Now * 86400000.0));
            const std::int64_t offset0 = localFrom - from; // local ms - real ms at the previous tick
            const int utcOffset0 = QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc();
            while (missing > 0) {
                // Seconds up to the next whole real minute share one offset from UTC (offsets
                // are whole minutes).
                const std::int64_t minuteEnd = (Floor(at, msPerMinute) + 1) * msPerMinute;
                const std::int64_t count = std::min(missing, (minuteEnd - at + msPerSecond - 1) / msPerSecond);
                const int utcOffset = QDateTime::fromMSecsSinceEpoch(at).offsetFromUtc();
                const std::int64_t local = at + offset0 + std::int64_t(utcOffset - utcOffset0) * 1000;
                // Within one real minute the local minute may still change (the capture's clock
                // need not start on a whole minute): split there.
                const std::int64_t localMinuteEnd = (Floor(local, msPerMinute) + 1) * msPerMinute;
                const std::int64_t first = std::min(count, (localMinuteEnd - local + msPerSecond - 1) / msPerSecond);
                AddSeconds(MinuteOfDateTime(double(local) / 86400000.0), *last_, static_cast<int>(first), false, done);
                if (count > first) {
                    AddSeconds(MinuteOfDateTime(double(local + first * msPerSecond) / 86400000.0), *last_,
                               static_cast<int>(count - first), false, done);
                }
                missing -= count;
                at += count * msPerSecond;
            }
        } else {
            // Without the real time the local clock is all there is.
            const auto ms = [](double dateTime) { return static_cast<std::int64_t>(std::llround(dateTime * 86400000.0)); };
            const std::int64_t from = ms(last_->Now);
            std::int64_t missing = (ms(r.Now) - from + msPerSecond / 2) / msPerSecond - 1;
            const std::int64_t keyOffset = MinuteOfDateTime(last_->Now) - Floor(from, msPerMinute);
            std::int64_t at = from + msPerSecond;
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
    std::size_t unwritten = 0;
    bool failing = false;
    {
        std::lock_guard lock(lock_);
        unwritten = waiting_ + lost_;
        failing = failing_;
    }
    // Outside the lock: a listener of Notices may ask this recorder again.
    if (unwritten > 0)
        PrintNotice(QStringLiteral("%1 minute(s) of usage history could not be written to %2 before the end")
                        .arg(unwritten)
                        .arg(path_));
    if (failing) Notices::Instance().SetHistoryProblem(QString());
}

void HistoryRecorder::Listen(TickBus *bus)
{
    if (bus) connect(bus, &TickBus::Ticked, this, &HistoryRecorder::Add);
}

bool HistoryRecorder::Recording() const
{
    std::lock_guard lock(lock_);
    return !failed_ && !failing_;
}

QString HistoryRecorder::Problem() const
{
    std::lock_guard lock(lock_);
    return failed_ || failing_ ? error_ : QString();
}

std::size_t HistoryRecorder::Waiting() const
{
    std::lock_guard lock(lock_);
    return waiting_;
}

std::size_t HistoryRecorder::Lost() const
{
    std::lock_guard lock(lock_);
    return lost_;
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
    bool forGood = false;
    {
        std::lock_guard lock(lock_);
        if (!(failed_ || failing_) || reported_) return;
        reported_ = true;
        text = error_;
        forGood = failed_;
    }
    if (forGood)
        text = QStringLiteral("The usage history is not being recorded: %1. Tarnwick goes on counting without it; "
                              "the file has been left as it is.")
                   .arg(text);
    else
        text = QStringLiteral("The usage history is not being written: %1. Tarnwick keeps the minutes in memory "
                              "and writes them as soon as it can.")
                   .arg(text);
    if (report_)
        report_(text);
    else
        ReportError(text);
}

void HistoryRecorder::SetProblem(const QString &text)
{
    const bool was = failing_;
    failing_ = !text.isEmpty();
    if (failing_) error_ = text;
    Notices::Instance().SetHistoryProblem(text);
    // The first failure is reported once (ReportOnce); later turns go to stderr, never to a box.
    if (was && !failing_) PrintNotice(QStringLiteral("the usage history is written again (%1)").arg(path_));
    else if (!was && failing_ && reported_) PrintNotice(QStringLiteral("the usage history is not being written: %1").arg(text));
}

void HistoryRecorder::WriterLoop(HistorySettings settings)
{
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<QLockFile> guard;
    std::unique_ptr<HistoryStore> store;
    std::deque<HistoryRow> pending; // taken from the queue, not yet written
    int backoffMs = std::max(1, settings.RetryFirstMs);
    // When a failed write is tried again; min() while none failed. (A time point rather than an
    // optional: GCC's flow analysis cannot see that an empty optional's value is never read.)
    constexpr Clock::time_point kNoRetry = Clock::time_point::min();
    Clock::time_point retryAt = kNoRetry;

    // Opens the file. False with `permanent` when it cannot be used at all (in use by another
    // copy, not a history of ours, damaged, not writable), false alone when it may work later
    // (a full disk).
    auto open = [&](QString &failure, bool &permanent) {
        permanent = false;
        // One copy of Tarnwick writes a history: a second one on the same folder would count the
        // same minutes twice.
        guard = std::make_unique<QLockFile>(path_ + QStringLiteral(".lock"));
        guard->setStaleLockTime(0); // only a lock whose process is gone is stale
        if (!guard->tryLock(0)) {
            qint64 pid = 0;
            QString host, app;
            if (guard->error() == QLockFile::LockFailedError && guard->getLockInfo(&pid, &host, &app)) {
                failure = QStringLiteral("%1 is in use by another copy of Tarnwick (process %2)").arg(path_).arg(pid);
                permanent = true;
            } else {
                const QString why = FolderProblem(QFileInfo(path_).absolutePath());
                failure = QStringLiteral("%1 cannot be written: %2").arg(path_, why);
                permanent = why != QLatin1String("the disk is full");
            }
            guard.reset();
            return false;
        }
        store = std::make_unique<HistoryStore>(path_, true);
        // Checked with this thread's own rights (SQLite would open the file read-only and fail only
        // at the first write, minutes later).
        if (store->Ok() && ::faccessat(AT_FDCWD, QFile::encodeName(path_).constData(), W_OK, AT_EACCESS) != 0)
            failure = QStringLiteral("%1 cannot be written: the file is read-only").arg(path_);
        else if (store->Ok())
            return true;
        else
            failure = store->Error();
        permanent = !failure.contains(QLatin1String("the disk is full"));
        store.reset();
        guard->unlock();
        guard.reset();
        return false;
    };
    auto failedNow = [&](const QString &failure) {
        retryAt = Clock::now() + std::chrono::milliseconds(backoffMs);
        backoffMs = std::min(std::max(1, settings.RetryMostMs), backoffMs * 2);
        SetProblem(failure);
    };

    {
        QString failure;
        bool permanent = false;
        const bool ok = open(failure, permanent);
        if (ok) store->ApplyRetention(store->NewestMinute(), settings.Retention);
        std::lock_guard lock(lock_);
        opened_ = true;
        if (!ok && permanent) {
            failed_ = true;
            error_ = failure;
            Notices::Instance().SetHistoryProblem(failure);
        } else if (!ok) {
            failedNow(failure);
        }
    }
    settled_.notify_all();
    {
        std::lock_guard lock(lock_);
        if (failed_) return;
    }

    std::int64_t retainedDay = store ? store->NewestMinute() / kMinutesPerDay : 0;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(lock_);
            const auto woken = [this] { return stop_ || !queue_.empty(); };
            if (retryAt != kNoRetry)
                wake_.wait_until(lock, retryAt, woken);
            else
                wake_.wait(lock, woken);
            stopping = stop_;
            pending.insert(pending.end(), queue_.begin(), queue_.end());
            queue_.clear();
            // Beyond the bound the oldest minutes go: the newest are what the allowance's cycle
            // and the window need most.
            while (pending.size() > std::max<std::size_t>(1, settings.KeepMinutes)) {
                pending.pop_front();
                ++lost_;
            }
            waiting_ = pending.size();
            busy_ = true;
        }
        settled_.notify_all(); // room in the queue again

        // A failed write is tried again when its time comes, and once more at the stop.
        const bool due = retryAt == kNoRetry || Clock::now() >= retryAt || stopping;
        bool written = false;
        QString failure;
        if (due && !pending.empty()) {
            bool permanent = false;
            if (!store && !open(failure, permanent) && permanent) {
                std::lock_guard lock(lock_);
                failed_ = true;
                error_ = failure;
                lost_ += pending.size();
                waiting_ = 0;
                busy_ = false;
                Notices::Instance().SetHistoryProblem(failure);
                settled_.notify_all();
                break;
            }
            if (store) {
                const std::vector<HistoryRow> batch(pending.begin(), pending.end());
                written = store->Write(batch);
                if (written) {
                    pending.clear();
                    const std::int64_t newest = batch.back().Start;
                    if (newest / kMinutesPerDay != retainedDay) {
                        retainedDay = newest / kMinutesPerDay;
                        store->ApplyRetention(newest, settings.Retention); // tried again the next day
                    }
                } else {
                    failure = store->Error();
                }
            }
        }
        {
            std::lock_guard lock(lock_);
            busy_ = false;
            waiting_ = pending.size();
            if (written) {
                retryAt = kNoRetry;
                backoffMs = std::max(1, settings.RetryFirstMs);
                if (failing_) SetProblem(QString());
            } else if (due && !failure.isEmpty()) {
                failedNow(failure);
            }
        }
        settled_.notify_all();
        if (stopping) {
            std::lock_guard lock(lock_);
            if (queue_.empty()) break;
        }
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
