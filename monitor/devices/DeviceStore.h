// The devices' history in the usage database (tarnwick-history.db): hour and day rows per device
// beside the household's totals, and what is known of each device (first and last minute seen,
// its latest addresses). Opening it for writing brings an older file up to date without losing
// a row, and makes the file readable by its owner only: MACs and addresses are household data.
#pragma once

#include "monitor/history/HistoryStore.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

// One device's bytes in one minute, as the recorder books them.
struct DeviceMinute {
    QString Key; // DeviceKey::Text()
    std::int64_t Minute = 0;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
};

// When a device was seen, and its latest addresses (the newest last).
struct DeviceSeen {
    QString Key;
    std::int64_t First = 0;
    std::int64_t Last = 0;
    QStringList Addresses;
};

// A device's sums over a span.
struct DeviceUsage {
    QString Key;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    std::int64_t First = 0;
    std::int64_t Last = 0;
    QStringList Addresses;
};

// Addresses kept per device in the file.
inline constexpr int kStoredAddresses = 16;

class DeviceStore {
public:
    // `write`: creates or brings the file up to date and makes it 0600; else opens it read-only.
    DeviceStore(const QString &path, bool write);
    ~DeviceStore();
    DeviceStore(const DeviceStore &) = delete;
    DeviceStore &operator=(const DeviceStore &) = delete;

    bool Ok() const { return ok_; }
    QString Error() const { return error_; }

    // Adds the minutes into their hours and days and merges what was seen, in one transaction.
    bool Write(const std::vector<DeviceMinute> &minutes, const std::vector<DeviceSeen> &seen);
    // Drops hour rows older than the totals' hour rows are kept.
    bool ApplyRetention(std::int64_t newestMinute, const HistoryRetention &retention);
    // Each device's sums over the periods that begin in [from, to) (whole hours; whole days when
    // both ends are midnights or absent), largest first.
    std::vector<DeviceUsage> Usage(std::optional<std::int64_t> from, std::optional<std::int64_t> to);
    // The rows of the hour table (or of the day table) whose period begins in [from, to), oldest
    // first, each as the period's first minute with its bytes.
    std::vector<DeviceMinute> Rows(HistoryGrain grain, std::int64_t from, std::int64_t to);
    // Removes every row of the device; the number of rows removed, or nothing on failure.
    std::optional<int> Forget(const QString &key);

    // Whether [from, to) is read from the day rows (else the hour rows).
    static bool ByDay(std::optional<std::int64_t> from, std::optional<std::int64_t> to);

private:
    bool Fail(const QString &what, const QString &detail);
    bool Exec(const QString &sql);

    QString path_;
    QString connection_;
    bool ok_ = false;
    bool tables_ = false; // the file has the device tables (a file of an older version read as it is has not)
    QString error_;
};

// Makes the file and its write-ahead log and index readable by the owner only.
void RestrictToOwner(const QString &databasePath);

} // namespace tarnwick
