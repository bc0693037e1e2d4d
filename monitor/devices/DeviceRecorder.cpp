/*
 * Turns the per-device byte counts of each tick into per-minute rows and stores them from a thread
 * of its own. DeviceBooking fits the devices' counts to the tick's totals and gathers them until
 * the minute changes; DeviceRecorder queues the finished minute as a batch, and WriterLoop merges
 * the waiting batches into one write. The tick thus never waits for the disk. The queue and the
 * flags between the two threads are guarded by lock_, while the booking is touched by the
 * recorder's callers alone and has no lock.
 */
#include "monitor/devices/DeviceRecorder.h"

#include "monitor/accounting/TickBus.h"
#include "monitor/core/Core.h"

#include <algorithm>
#include <cstdio>

namespace tarnwick {

namespace {
// Batches (minutes) waiting for the disk at most; the oldest go first beyond that.
constexpr std::size_t kQueueLimit = 7 * 1440;
} // namespace

// Shares one direction's total among the devices so that what is booked adds up to that total.
// With a total of 10 and fresh counts of 10 and 5, the exact shares are 6.67 and 3.33; the whole
// parts make 9, the odd byte goes to the larger remainder, and 7 and 3 are booked. The remaining 3
// and 2 are carried over to the next tick, unless the shortfall can take them.
void DeviceBooking::Book(std::int64_t total, std::map<DeviceKey, std::int64_t> &carried, const Split &fresh, Split &booked,
                         std::int64_t &shortfall)
{
    // Bytes of an earlier tick of this minute that were booked unattributed for want of the
    // device's figures, given back to the device now that they came.
    const auto giveBack = [&](const DeviceKey &key, std::int64_t amount) {
        // Moves bytes from unattributed to the device, leaving the sum as it was. If a tick of 100
        // had only 70 from a device, the shortfall is 30; when the next tick of 50 brings 80, 50
        // are booked as its share and 30 are given back. Unattributed is then -30 in this tick and
        // 0 over the minute.
        const std::int64_t back = std::min(amount, shortfall);
        if (back <= 0) return std::int64_t(0);
        booked[key] += back;
        booked[DeviceKey::Unattributed()] -= back;
        shortfall -= back;
        return back;
    };
    std::int64_t left = std::max<std::int64_t>(0, total);
    // What the previous tick's devices counted after its totals were taken: the oldest bytes.
    // Beyond what this tick counted, it was never in any tick's totals (a reset zeroed them),
    // unless an earlier tick of the minute counted it without the device.
    for (const auto &[key, amount] : carried) {
        // Once the total is used up, the rest of a carried amount is either given back or dropped;
        // it is not carried a second time.
        const std::int64_t take = std::min(amount, left);
        if (take > 0) booked[key] += take;
        left -= take;
        giveBack(key, amount - take);
    }
    carried.clear();
    std::int64_t sum = 0;
    for (const auto &[key, amount] : fresh) sum += amount;
    // The devices explain no more than the total, so each gets its full count and the remainder
    // becomes unattributed and is remembered as shortfall.
    if (sum <= left) {
        for (const auto &[key, amount] : fresh) booked[key] += amount;
        if (left > sum) {
            booked[DeviceKey::Unattributed()] += left - sum;
            shortfall += left - sum;
        }
        return;
    }
    // More than the tick counted: each device gets its share of `left`, the largest remainders
    // the odd bytes, and the rest is carried over to the next tick.
    struct Share {
        DeviceKey Key;
        std::int64_t Whole;
        long double Rest;
        std::int64_t Amount;
    };
    std::vector<Share> shares;
    std::int64_t given = 0;
    for (const auto &[key, amount] : fresh) {
        // Worked in floating point because the product of two byte counts can exceed 64 bits. The
        // divisor is above zero here, as the sum is larger than what is left.
        const long double exact = static_cast<long double>(amount) * left / sum;
        const auto whole = static_cast<std::int64_t>(exact);
        shares.push_back({key, whole, exact - whole, amount});
        given += whole;
    }
    // A stable sort, so equal remainders keep the order of the keys and the result is repeatable.
    std::stable_sort(shares.begin(), shares.end(), [](const Share &a, const Share &b) { return a.Rest > b.Rest; });
    for (Share &s : shares) {
        if (given < left && s.Whole < s.Amount) {
            ++s.Whole;
            ++given;
        }
        if (s.Whole > 0) booked[s.Key] += s.Whole;
        // The part beyond the share first makes good an earlier shortfall; only what remains after
        // that is carried.
        const std::int64_t rest = s.Amount - s.Whole - (s.Amount > s.Whole ? giveBack(s.Key, s.Amount - s.Whole) : 0);
        if (rest > 0) carried[s.Key] = rest;
    }
}

void DeviceBooking::Add(std::int64_t minute, std::int64_t down, std::int64_t up, const std::vector<DeviceCounts> &counts,
                        std::vector<DeviceMinute> &done, std::vector<DeviceSeen> &seen)
{
    // The finished minute is handed out before anything of this tick is booked, so no tick's bytes
    // land in the wrong row.
    if (minute_ && *minute_ != minute) Take(done, seen);
    minute_ = minute;
    Split freshDown, freshUp, bookedDown, bookedUp;
    for (const DeviceCounts &c : counts) {
        if (c.Down) freshDown[c.Key] += c.Down;
        if (c.Up) freshUp[c.Key] += c.Up;
        // Unattributed bytes are booked but belong to no device, so they get no sighting.
        if (c.Key.Kind == DeviceKind::Unattributed) continue;
        DeviceSeen &s = seen_[c.Key];
        // The first minute is kept across Take, so a device's later sightings still report when
        // this object first met it.
        auto first = first_.try_emplace(c.Key, minute).first;
        s.Key = c.Key.Text();
        s.First = first->second;
        s.Last = minute;
        for (const QString &a : c.NewAddresses) {
            // A repeated address moves to the end, keeping the newest last.
            s.Addresses.removeAll(a);
            s.Addresses << a;
        }
    }
    // The directions are booked apart, each with its own carried bytes and shortfall.
    Book(down, carriedDown_, freshDown, bookedDown, shortDown_);
    Book(up, carriedUp_, freshUp, bookedUp, shortUp_);
    // Holds the figures of the latest tick only, while current_ adds up the whole minute.
    booked_.clear();
    std::map<DeviceKey, std::pair<std::int64_t, std::int64_t>> tick;
    for (const auto &[key, amount] : bookedDown) tick[key].first += amount;
    for (const auto &[key, amount] : bookedUp) tick[key].second += amount;
    for (const auto &[key, amounts] : tick) {
        if (!amounts.first && !amounts.second) continue;
        current_[key].first += amounts.first;
        current_[key].second += amounts.second;
        booked_.push_back({key, amounts.first, amounts.second, {}});
    }
}

void DeviceBooking::Take(std::vector<DeviceMinute> &done, std::vector<DeviceSeen> &seen)
{
    // No minute is in progress before the first tick or after a previous Take, so calling it twice
    // adds nothing.
    if (!minute_) return;
    for (const auto &[key, amounts] : current_)
        if (amounts.first || amounts.second) done.push_back({key.Text(), *minute_, amounts.first, amounts.second});
    // A device seen without any booked bytes still gets its sighting.
    for (auto &[key, s] : seen_) seen.push_back(std::move(s));
    current_.clear();
    seen_.clear();
    minute_.reset();
    // A shortfall can be made good only within its own minute, since the row has now been handed
    // out. The carried bytes are kept, as they belong to the next tick.
    shortDown_ = shortUp_ = 0;
}

DeviceRecorder::DeviceRecorder(MonitorState &state, DeviceTable &table, const QString &dataFolder,
                               const HistorySettings &settings, QObject *parent, std::function<void(const QString &)> report)
    : QObject(parent), state_(&state), table_(&table), path_(HistoryDatabasePath(dataFolder)), report_(std::move(report))
{
    counts_.reserve(64);
    writer_ = std::thread([this, settings] { WriterLoop(settings); });
    Open();
}

DeviceRecorder::DeviceRecorder(const QString &dataFolder, const HistorySettings &settings, QObject *parent,
                               std::function<void(const QString &)> report)
    : QObject(parent), path_(HistoryDatabasePath(dataFolder)), report_(std::move(report))
{
    // Without a device table the batches come in through Write.
    writer_ = std::thread([this, settings] { WriterLoop(settings); });
    Open();
}

void DeviceRecorder::Open()
{
    // Holds up the constructor until the writer has tried the database, so Recording gives a
    // settled answer right after it.
    std::unique_lock lock(lock_);
    settled_.wait(lock, [this] { return opened_; });
    const bool failed = failed_;
    const QString error = error_;
    // Released before reporting, because a report function that asks Recording or Problem would
    // otherwise wait for a lock its own thread holds.
    lock.unlock();
    if (failed) {
        const QString text = QStringLiteral("The devices' usage is not being recorded: %1.").arg(error);
        if (report_) report_(text);
        else ReportError(text);
    }
}

DeviceRecorder::~DeviceRecorder()
{
    // The minute in progress has to be queued before stop_ is set, or the writer could end its
    // last round without it. The join then waits for that round.
    Batch last;
    booking_.Take(last.Minutes, last.Seen);
    Enqueue(std::move(last));
    {
        std::lock_guard lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
}

void DeviceRecorder::Listen(TickBus *bus)
{
    if (bus && table_) connect(bus, &TickBus::Ticked, this, &DeviceRecorder::Add);
}

bool DeviceRecorder::Recording() const
{
    std::lock_guard lock(lock_);
    // A failed opening is final, whereas the error of a failed write is cleared by the next write
    // that succeeds.
    return !failed_ && error_.isEmpty();
}

QString DeviceRecorder::Problem() const
{
    std::lock_guard lock(lock_);
    return error_;
}

void DeviceRecorder::Add(const TickResult &r)
{
    if (!table_) return;
    // The buffer is reused from tick to tick, and the counter lock is held only while the table is
    // emptied into it, so the capture is hardly delayed.
    counts_.clear();
    {
        std::lock_guard lock(state_->CounterLock);
        table_->Take(counts_);
    }
    Batch batch;
    // The batch stays empty until a tick opens a new minute. Negative totals count as zero.
    booking_.Add(MinuteOfDateTime(r.Now), std::max<std::int64_t>(0, r.Frames.TickDownBytes), std::max<std::int64_t>(0, r.Frames.TickUpBytes), counts_,
                 batch.Minutes, batch.Seen);
    if (!batch.Minutes.empty() || !batch.Seen.empty()) Enqueue(std::move(batch));
}

void DeviceRecorder::Write(std::vector<DeviceMinute> minutes, std::vector<DeviceSeen> seen)
{
    Enqueue(Batch{std::move(minutes), std::move(seen)});
}

void DeviceRecorder::Enqueue(Batch batch)
{
    if (batch.Minutes.empty() && batch.Seen.empty()) return;
    {
        std::lock_guard lock(lock_);
        // The writer has ended after a failed opening, so nothing would ever empty the queue.
        if (failed_) return;
        if (queue_.size() >= kQueueLimit) queue_.erase(queue_.begin());
        queue_.push_back(std::move(batch));
    }
    wake_.notify_one();
}

void DeviceRecorder::WaitWritten()
{
    std::unique_lock lock(lock_);
    // Also returns when a write has failed, with those batches still waiting in the writer for
    // another try. The busy flag covers the time when the queue is already empty but the write is
    // not finished.
    settled_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_ || !error_.isEmpty(); });
}

void DeviceRecorder::WriterLoop(HistorySettings settings)
{
    auto store = std::make_unique<DeviceStore>(path_, true);
    {
        std::lock_guard lock(lock_);
        opened_ = true;
        if (!store->Ok()) {
            failed_ = true;
            error_ = store->Error();
            queue_.clear();
        }
    }
    // Wakes Open, which waits in the constructor, on success and failure alike.
    settled_.notify_all();
    if (!store->Ok()) return;
    std::vector<Batch> pending;
    std::int64_t retainedDay = -1; // the hours beyond the retention go once a day, at its first write
    for (;;) {
        std::unique_lock lock(lock_);
        // After a failed write the batches wait for the next minute's, or for the end.
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Read under the same lock as the queue, so a round that sees the stop also takes the last
        // batch.
        const bool stopping = stop_;
        // Appended behind batches left from a failed write, which keeps the oldest in front.
        for (Batch &b : queue_) pending.push_back(std::move(b));
        queue_.clear();
        busy_ = true;
        lock.unlock();

        // Merged into copies, so that pending still holds everything if the write fails.
        Batch all;
        for (Batch &b : pending) {
            all.Minutes.insert(all.Minutes.end(), b.Minutes.begin(), b.Minutes.end());
            all.Seen.insert(all.Seen.end(), b.Seen.begin(), b.Seen.end());
        }
        // A stop with nothing waiting counts as written and leaves the store alone.
        const bool written = all.Minutes.empty() && all.Seen.empty() ? true : store->Write(all.Minutes, all.Seen);
        if (written) {
            std::int64_t newest = 0;
            for (const DeviceMinute &m : all.Minutes) newest = std::max(newest, m.Minute);
            // The newest minute is 0 when the batch holds only sightings; the retention then waits
            // for a write with minutes.
            if (newest && PeriodStart(newest, HistoryGrain::Day) != retainedDay) {
                retainedDay = PeriodStart(newest, HistoryGrain::Day);
                store->ApplyRetention(newest, settings.Retention);
            }
            pending.clear();
        } else {
            while (pending.size() > kQueueLimit) pending.erase(pending.begin());
        }
        lock.lock();
        busy_ = false;
        error_ = written ? QString() : store->Error();
        lock.unlock();
        settled_.notify_all();
        if (stopping) {
            if (!written)
                std::fprintf(stderr, "tarnwick: the devices' usage could not be written to %s before the end\n",
                             path_.toLocal8Bit().constData());
            return;
        }
    }
}

} // namespace tarnwick
