// Books the device table's figures into the usage database at the moments the household's totals
// are booked: at every tick, what the devices counted since the last tick is taken under the
// counter lock and booked to the tick's minute, so that the devices' rows of any period add up to
// the totals' rows of that period. A finished minute goes to a writer thread, so the tick never
// waits for the disk.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/devices/DeviceStore.h"
#include "monitor/devices/DeviceTable.h"
#include "monitor/history/HistoryRecorder.h"

#include <QObject>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick {

class TickBus;

// The arithmetic of the booking, without the table, the lock or the disk.
//
// A tick takes the totals' counters in one step and the device table in another, a moment later:
// on a live capture the frames counted in between are in the devices' figures of this tick but
// in the totals of the next. So each tick books to the devices exactly the bytes the tick
// counted: first what was carried over from the previous tick, then the new figures (in
// proportion, when they are more than the tick counted; the rest is carried over). Where the
// devices saw less than the totals (counting started late), the rest is unattributed. A replay
// counts no frame between the two steps, so there every device gets exactly its own bytes.
//
// When the devices are counted on a capture of their own (the LAN side of a gateway, the totals
// on its WAN side), a frame reaches one capture a moment before the other. A tick that counted
// more than its devices books the rest unattributed; when the devices' bytes come later in the
// same minute, that rest is given back to them, so the minute's rows stay exact and still add up.
class DeviceBooking {
public:
    // One tick of local minute `minute` that counted `down` and `up` bytes, with the devices'
    // figures taken at it. The minutes it closes go to `done`, with what was seen in them.
    void Add(std::int64_t minute, std::int64_t down, std::int64_t up, const std::vector<DeviceCounts> &counts,
             std::vector<DeviceMinute> &done, std::vector<DeviceSeen> &seen);
    // The minute in progress, leaving nothing behind.
    void Take(std::vector<DeviceMinute> &done, std::vector<DeviceSeen> &seen);
    // What the last Add booked to each device (NewAddresses empty). The unattributed record may
    // be negative: bytes given back to the devices.
    const std::vector<DeviceCounts> &Booked() const { return booked_; }

private:
    using Split = std::map<DeviceKey, std::int64_t>;
    static void Book(std::int64_t total, std::map<DeviceKey, std::int64_t> &carried, const Split &fresh, Split &booked,
                     std::int64_t &shortfall);

    std::map<DeviceKey, std::int64_t> carriedDown_, carriedUp_;
    // Bytes of the minute in progress booked unattributed because the devices had seen less.
    std::int64_t shortDown_ = 0, shortUp_ = 0;
    std::vector<DeviceCounts> booked_;
    std::optional<std::int64_t> minute_;
    std::map<DeviceKey, std::pair<std::int64_t, std::int64_t>> current_;
    std::map<DeviceKey, DeviceSeen> seen_;
    std::map<DeviceKey, std::int64_t> first_; // the first minute of each device in this run
};

class DeviceRecorder : public QObject {
    Q_OBJECT
public:
    // Opens (creating or bringing up to date) the database in `dataFolder` and makes it 0600.
    // `report` receives the one message about an unusable database (ReportError when empty).
    DeviceRecorder(MonitorState &state, DeviceTable &table, const QString &dataFolder, const HistorySettings &settings,
                   QObject *parent = nullptr, std::function<void(const QString &)> report = {});
    // A recorder that only writes what its owner booked (Write); Add and Listen do nothing.
    DeviceRecorder(const QString &dataFolder, const HistorySettings &settings, QObject *parent = nullptr,
                   std::function<void(const QString &)> report = {});
    // The minute in progress is written as far as it got, then the writer ends.
    ~DeviceRecorder() override;

    void Listen(TickBus *bus);
    // One tick's figures: takes the table's figures under the counter lock; never touches the disk.
    void Add(const tarnwick::TickResult &r);
    // Minutes and sightings booked elsewhere, to the writer; never touches the disk.
    void Write(std::vector<DeviceMinute> minutes, std::vector<DeviceSeen> seen);
    // Waits until everything handed over so far has been tried.
    void WaitWritten();
    bool Recording() const;
    QString Problem() const;
    QString Path() const { return path_; }

private:
    struct Batch {
        std::vector<DeviceMinute> Minutes;
        std::vector<DeviceSeen> Seen;
    };
    void WriterLoop(HistorySettings settings);
    void Enqueue(Batch batch);

    void Open();

    MonitorState *state_ = nullptr;
    DeviceTable *table_ = nullptr;
    QString path_;
    std::function<void(const QString &)> report_;
    DeviceBooking booking_;
    std::vector<DeviceCounts> counts_;

    mutable std::mutex lock_;
    std::condition_variable wake_, settled_;
    std::vector<Batch> queue_;
    bool opened_ = false, busy_ = false, stop_ = false, failed_ = false, reported_ = false;
    QString error_;
    std::thread writer_;
};

} // namespace tarnwick
