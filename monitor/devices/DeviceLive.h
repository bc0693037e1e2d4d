// What the devices are doing now, for the engine's listeners: at every tick the device table's
// figures are taken (under the lock its capture counts under) and booked against the tick's
// totals; the booked minutes go to the devices' history when it is on, and each device's figures
// of the run, of the day and of the allowance's cycle are kept here, so that every few seconds a
// LiveDevices can be made without touching the capture path again. Names come from a thread of
// their own (DeviceNamer): lease files, the settings file and reverse DNS are never read on the
// tick.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/core/AllowancePlan.h"
#include "monitor/devices/DeviceNames.h"
#include "monitor/devices/DeviceRecorder.h"
#include "monitor/devices/LiveDevices.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {

class DeviceStore;

class DeviceLive {
public:
    // `lock` guards `table`: the counter lock of the state whose capture counts into it.
    DeviceLive(std::mutex &lock, DeviceTable &table);
    // Booked minutes go to `recorder` from now on (none: nowhere). The minute in progress is left
    // out of it: its totals were not recorded either.
    void SetRecorder(DeviceRecorder *recorder);
    // What the history already holds of the day and of the allowance's cycle at `now` (before the
    // first tick of this run; the cycle only under a monthly allowance).
    void Seed(DeviceStore &store, double now, const AllowancePlan &plan);
    // One tick's figures: takes the table's, books them; cheap.
    void Add(const TickResult &r, const AllowancePlan &plan);
    // The devices seen in this run; rates over `interval` seconds, the bytes since the previous
    // Build. `name` gives a device's name from its key text and addresses.
    LiveDevices Build(double unixTime, double interval, bool allowance,
                      const std::function<QString(const QString &, const QStringList &)> &name);
    // Key texts and addresses of the devices seen in this run (for naming them).
    std::vector<std::pair<QString, QStringList>> Known() const;
    // The minute in progress to the recorder (the end of the run).
    void Finish();

private:
    struct Figures {
        bool Seen = false; // in this run
        std::int64_t IntervalDown = 0, IntervalUp = 0;
        std::int64_t RunDown = 0, RunUp = 0;
        std::int64_t DayDown = 0, DayUp = 0;
        std::int64_t Cycle = 0;
        QStringList Addresses;
    };
    void Roll(double now, const AllowancePlan &plan);
    static void NoteAddresses(Figures &f, const QStringList &addresses);

    std::mutex &lock_;
    DeviceTable &table_;
    DeviceRecorder *recorder_ = nullptr;
    DeviceBooking booking_;
    std::vector<DeviceCounts> counts_;
    std::map<DeviceKey, Figures> devices_;
    QDate day_;
    QDate cycleStart_;
};

// The devices' names (DeviceNames' order: [Devices], DHCP leases, reverse DNS, vendor, key), made
// on a thread of its own. The settings file is looked at every few seconds and read again when it
// changed (a name given through SetDeviceName shows within seconds); the lease files are read at
// most once a minute; the OUI table only for vendors not looked up yet; each address is looked up
// in reverse DNS at most once an hour, when [Devices] reversedns allows.
class DeviceNamer {
public:
    // `settingsFolder`: where tarnwick.ini is (SettingsDirectory() when empty).
    explicit DeviceNamer(QString settingsFolder = QString());
    ~DeviceNamer();
    DeviceNamer(const DeviceNamer &) = delete;
    DeviceNamer &operator=(const DeviceNamer &) = delete;

    // The devices to name (key text, addresses newest last); a device not named yet wakes the
    // thread at once.
    void Want(const std::vector<std::pair<QString, QStringList>> &devices);
    // The name known now; empty until the thread has named the device.
    QString Name(const QString &key) const;
    // Reads the settings and the lease files again now.
    void Refresh();
    // Waits until every device wanted so far has been named once (tests); false on time-out.
    bool WaitNamed(std::chrono::milliseconds timeout);

private:
    void Loop();

    QString folder_;
    mutable std::mutex lock_;
    std::condition_variable wake_, named_;
    std::vector<std::pair<QString, QStringList>> wanted_;
    std::map<QString, QString> names_;
    long long wantedRound_ = 0, namedRound_ = 0;
    bool poke_ = false, force_ = false, stop_ = false;
    std::thread thread_;
};

} // namespace tarnwick
