/*
 * Keeps the devices' hour and day rows and their sightings in the SQLite usage database, over a
 * connection of its own for each store. The constructor decides whether the store is usable, and
 * the other methods return early when it is not. Writing and forgetting each run in one
 * transaction that is rolled back on failure. Reading picks the day table when both ends of the
 * span allow it and the hour table otherwise.
 */
#include "monitor/devices/DeviceStore.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <limits>
#include <map>

namespace tarnwick {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;

// Qt keeps connections in a process-wide list by name, and adding a name again replaces the
// earlier connection. The atomic counter gives two stores different names even when they are made
// on two threads at once.
QString UniqueConnectionName()
{
    static QAtomicInteger<int> counter;
    return QStringLiteral("tarnwick-devices-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

// The write-ahead log can hold rows that are not yet in the main file, so it needs the same
// protection. Files that do not exist yet are passed over.
void RestrictToOwner(const QString &databasePath)
{
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString file = databasePath + QLatin1String(suffix);
        if (QFileInfo::exists(file)) QFile::setPermissions(file, owner);
    }
}

// An absent end counts as a midnight, since the day rows then cover that side completely. If 2880
// and 4320 are midnights, that span is read from the day rows, while 2880 to 4330 needs the hour
// rows.
bool DeviceStore::ByDay(std::optional<std::int64_t> from, std::optional<std::int64_t> to)
{
    const auto midnight = [](std::optional<std::int64_t> m) { return !m || PeriodStart(*m, HistoryGrain::Day) == *m; };
    return midnight(from) && midnight(to);
}

// The store becomes usable only at the last line. Each earlier return leaves Ok() false with the
// reason in Error().
DeviceStore::DeviceStore(const QString &path, bool write) : path_(path), connection_(UniqueConnectionName())
{
    if (write) {
        // The totals' store makes the file, or brings an older one up to date, with the device tables.
        HistoryStore totals(path, true);
        if (!totals.Ok()) {
            ok_ = false;
            error_ = totals.Error();
            return;
        }
    } else if (!QFileInfo::exists(path)) {
        Fail(QStringLiteral("does not exist: no usage history has been recorded yet"), QString());
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    if (write) {
        // Done before the connection opens, so the file's permissions are already narrow when rows
        // are written through it.
        RestrictToOwner(path);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    } else {
        // The path is passed as a percent-encoded URI, so a '?' or '#' in a folder name is not
        // read as the start of the options.
        db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
                           QStringLiteral("?mode=ro"));
        // A reader gives up after 250 ms on a locked file, where the writer waits up to 2 s.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=250;QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    }
    if (!db.open()) {
        Fail(QStringLiteral("cannot be opened"), db.lastError().text());
        return;
    }
    QSqlQuery q(db);
    // SQLite reads the file only at the first statement, so a file that is no database is found
    // out here and not by open(). A count gives one row even when nothing matches, so a missing
    // row means failure.
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'device_day'")) || !q.next()) {
        Fail(QStringLiteral("cannot be read"), q.lastError().text());
        return;
    }
    // A reader accepts a file without the tables: Usage() and Rows() then give nothing and
    // Forget() removes 0 rows.
    tables_ = q.value(0).toInt() > 0;
    if (write && !tables_) {
        Fail(QStringLiteral("has no device tables"), QString());
        return;
    }
    // As the totals' writer: the file is in WAL mode, where a commit needs no sync of its own. The
    // setting belongs to the connection; without it each commit would hold the file's write lock
    // through a sync, and the totals' writer would wait for it.
    q.finish();
    if (write && !q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"))) {
        Fail(QStringLiteral("cannot be written"), q.lastError().text());
        return;
    }
    ok_ = true;
}

DeviceStore::~DeviceStore()
{
    {
        // The handle lives in a block of its own because Qt wants no copy of a connection left
        // when removeDatabase() is called.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isOpen()) db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

// Marks the whole store unusable, so later calls return at once. It returns false so that a caller
// can pass the result on.
bool DeviceStore::Fail(const QString &what, const QString &detail)
{
    ok_ = false;
    error_ = QStringLiteral("%1 %2").arg(QFileInfo(path_).absoluteFilePath(), what);
    if (!detail.trimmed().isEmpty()) error_ += QStringLiteral(" (%1)").arg(detail.trimmed());
    return false;
}

// Unlike Fail(), this leaves the store usable: a write that met a lock may succeed the next time.
bool DeviceStore::Exec(const QString &sql)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (q.exec(sql)) return true;
    error_ = QStringLiteral("%1 cannot be written (%2)").arg(QFileInfo(path_).absoluteFilePath(), q.lastError().text());
    return false;
}

// The amounts are added to what the file already holds, so each booked minute must be handed over
// once; a batch written twice counts twice. After false nothing of the batch is kept, and it can
// be given again.
bool DeviceStore::Write(const std::vector<DeviceMinute> &minutes, const std::vector<DeviceSeen> &seen)
{
    if (!ok_ || !tables_) return false;
    if (minutes.empty() && seen.empty()) return true;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the batch.
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    const auto failed = [&](const QSqlQuery &q) {
        // The error text is taken before the rollback, which goes through a query of its own and
        // leaves the message alone.
        error_ = QStringLiteral("%1 cannot be written (%2)").arg(QFileInfo(path_).absoluteFilePath(), q.lastError().text());
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    };
    // A minute's hour and day take what it adds.
    std::map<std::pair<QString, std::int64_t>, std::pair<std::int64_t, std::int64_t>> hours, days;
    // Summing first means one statement per device and period, not one per minute. Minutes 61 and
    // 62 with 100 and 50 bytes down become a single hour row at 60 that gains 150.
    for (const DeviceMinute &m : minutes) {
        auto &h = hours[{m.Key, PeriodStart(m.Minute, HistoryGrain::Hour)}];
        h.first += m.Down;
        h.second += m.Up;
        auto &d = days[{m.Key, PeriodStart(m.Minute, HistoryGrain::Day)}];
        d.first += m.Down;
        d.second += m.Up;
    }
    for (const auto &[table, rows] : {std::pair{"device_hour", &hours}, std::pair{"device_day", &days}}) {
        QSqlQuery q(db);
        // The first bytes of a period insert its row and later ones add to it. Amounts may be
        // negative, as when unattributed bytes are given back, and then the sum goes down.
        q.prepare(QStringLiteral("INSERT INTO %1 (device, t, down, up) VALUES (?, ?, ?, ?) ON CONFLICT (device, t) "
                                 "DO UPDATE SET down = down + excluded.down, up = up + excluded.up")
                      .arg(QLatin1String(table)));
        for (const auto &[key, amounts] : *rows) {
            q.bindValue(0, key.first);
            q.bindValue(1, qint64(key.second));
            q.bindValue(2, qint64(amounts.first));
            q.bindValue(3, qint64(amounts.second));
            if (!q.exec()) return failed(q);
        }
    }
    QSqlQuery select(db), replace(db);
    select.prepare(QStringLiteral("SELECT first, last, addresses FROM device WHERE device = ?"));
    replace.prepare(QStringLiteral("INSERT OR REPLACE INTO device (device, first, last, addresses) VALUES (?, ?, ?, ?)"));
    for (const DeviceSeen &s : seen) {
        select.bindValue(0, s.Key);
        if (!select.exec()) return failed(select);
        std::int64_t first = s.First, last = s.Last;
        QStringList addresses;
        // A known device's span only widens: the earlier first minute and the later last minute
        // win, even when batches arrive out of order.
        if (select.next()) {
            first = std::min<std::int64_t>(first, select.value(0).toLongLong());
            last = std::max<std::int64_t>(last, select.value(1).toLongLong());
            addresses = select.value(2).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        }
        select.finish();
        // Removing an address before appending it moves it to the newest end without a duplicate.
        // Stored A B C with A seen again becomes B C A, so the trimming below drops the addresses
        // unseen for longest.
        for (const QString &a : s.Addresses) {
            addresses.removeAll(a);
            addresses << a;
        }
        while (addresses.size() > kStoredAddresses) addresses.removeFirst();
        replace.bindValue(0, s.Key);
        replace.bindValue(1, qint64(first));
        replace.bindValue(2, qint64(last));
        // Never NULL: a device seen without an address yet (the shared records) keeps an empty list.
        const QString joined = addresses.join(QLatin1Char(' '));
        replace.bindValue(3, joined.isNull() ? QStringLiteral("") : joined);
        if (!replace.exec()) return failed(replace);
    }
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail too, so
    // it is ended here.
    if (!Exec(QStringLiteral("COMMIT"))) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    }
    return true;
}

bool DeviceStore::ApplyRetention(std::int64_t newestMinute, const HistoryRetention &retention)
{
    if (!ok_ || !tables_) return false;
    const std::int64_t today = PeriodStart(newestMinute, HistoryGrain::Day);
    // Today counts as one of the kept days. With HourDays 3 and today starting at 14400, the limit
    // is 14400 - 2 * 1440 = 11520, so today and the two days before it stay. A setting below 1
    // still keeps today. Day rows are not touched.
    const std::int64_t hourLimit = today - std::int64_t(std::max(1, retention.HourDays) - 1) * kMinutesPerDay;
    return Exec(QStringLiteral("DELETE FROM device_hour WHERE t < %1").arg(hourLimit));
}

std::vector<DeviceUsage> DeviceStore::Usage(std::optional<std::int64_t> from, std::optional<std::int64_t> to)
{
    std::vector<DeviceUsage> out;
    if (!ok_ || !tables_) return out;
    const bool byDay = ByDay(from, to);
    // The start is moved back to the beginning of its period, but the end is not moved. From 125
    // to 190 the hour rows at 120 and 180 are both taken, each with its whole hour.
    const std::int64_t lo = from ? PeriodStart(*from, byDay ? HistoryGrain::Day : HistoryGrain::Hour)
                                 : std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = to ? *to : std::numeric_limits<std::int64_t>::max();
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    // The left join keeps a device that has bytes but no sighting record; its first and last
    // minute are then 0 and its address list is empty.
    q.prepare(QStringLiteral("SELECT s.device, s.down, s.up, d.first, d.last, d.addresses FROM "
                             "(SELECT device, sum(down) AS down, sum(up) AS up FROM %1 WHERE t >= ? AND t < ? "
                             "GROUP BY device) AS s LEFT JOIN device AS d ON d.device = s.device")
                  .arg(QLatin1String(byDay ? "device_day" : "device_hour")));
    q.bindValue(0, qint64(lo));
    q.bindValue(1, qint64(hi));
    if (!q.exec()) {
        Fail(QStringLiteral("cannot be read"), q.lastError().text());
        return out;
    }
    while (q.next()) {
        DeviceUsage u;
        u.Key = q.value(0).toString();
        u.Down = q.value(1).toLongLong();
        u.Up = q.value(2).toLongLong();
        u.First = q.value(3).toLongLong();
        u.Last = q.value(4).toLongLong();
        u.Addresses = q.value(5).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        out.push_back(std::move(u));
    }
    // Equal sums are ordered by key, so the same data gives the same order each time.
    std::sort(out.begin(), out.end(), [](const DeviceUsage &a, const DeviceUsage &b) {
        const std::int64_t x = a.Down + a.Up, y = b.Down + b.Up;
        return x != y ? x > y : a.Key < b.Key;
    });
    return out;
}

// The start is not rounded as in Usage(): a period that began before it is left out. Any grain but
// Day reads the hour table.
std::vector<DeviceMinute> DeviceStore::Rows(HistoryGrain grain, std::int64_t from, std::int64_t to)
{
    std::vector<DeviceMinute> out;
    if (!ok_ || !tables_) return out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT device, t, down, up FROM %1 WHERE t >= ? AND t < ? ORDER BY t")
                  .arg(QLatin1String(grain == HistoryGrain::Day ? "device_day" : "device_hour")));
    q.bindValue(0, qint64(from));
    q.bindValue(1, qint64(to));
    if (!q.exec()) {
        Fail(QStringLiteral("cannot be read"), q.lastError().text());
        return out;
    }
    while (q.next())
        out.push_back({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toLongLong()});
    return out;
}

// The key is compared as text, so it must be spelled as DeviceKey::Text() writes it. A result of 0
// means there was nothing to remove, and no value means the removal failed.
std::optional<int> DeviceStore::Forget(const QString &key)
{
    if (!ok_) return std::nullopt;
    if (!tables_) return 0;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // The removed rows' pages are overwritten, not left in the file's free space.
    if (!Exec(QStringLiteral("PRAGMA secure_delete=ON")) || !Exec(QStringLiteral("BEGIN IMMEDIATE"))) return std::nullopt;
    int removed = 0;
    // The sighting record goes in the same transaction as the bytes, so a failure cannot leave a
    // device half forgotten.
    for (const char *table : {"device_hour", "device_day", "device"}) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM %1 WHERE device = ?").arg(QLatin1String(table)));
        q.bindValue(0, key);
        if (!q.exec()) {
            error_ = QStringLiteral("%1 cannot be written (%2)").arg(QFileInfo(path_).absoluteFilePath(), q.lastError().text());
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return std::nullopt;
        }
        removed += q.numRowsAffected();
    }
    if (!Exec(QStringLiteral("COMMIT"))) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return std::nullopt;
    }
    // The removed rows must not linger in the write-ahead log or in free pages.
    Exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    return removed;
}

} // namespace tarnwick
