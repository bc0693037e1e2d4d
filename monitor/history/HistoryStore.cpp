#include "monitor/history/HistoryStore.h"

#include <QAtomicInteger>
#include <QDate>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cmath>

#include <sys/statvfs.h>

namespace tarnwick {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// Marks the file as ours, so that another program's database is never written into.
constexpr int kApplicationId = 0x54524E48; // "TRNH"
// 1: the minute, hour and day totals. 2: the devices' hour and day rows beside them.
constexpr int kSchemaVersion = 2;

// The position matters: Prepared, Write and Query use 0 for minute, 1 for hour and 2 for day.
const char *const kTables[] = {"minute", "hour", "day"};

// The devices' figures, keyed by device (its MAC, or its address where no MAC is seen) as the
// totals are by time; their rows add up to the totals' rows of the same periods.
const char *const kDeviceSchema[] = {
    "CREATE TABLE IF NOT EXISTS device_hour (device TEXT NOT NULL, t INTEGER NOT NULL, down INTEGER NOT NULL, "
    "up INTEGER NOT NULL, PRIMARY KEY (device, t)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS device_day (device TEXT NOT NULL, t INTEGER NOT NULL, down INTEGER NOT NULL, "
    "up INTEGER NOT NULL, PRIMARY KEY (device, t)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS device_hour_t ON device_hour (t)",
    "CREATE INDEX IF NOT EXISTS device_day_t ON device_day (t)",
    "CREATE TABLE IF NOT EXISTS device (device TEXT PRIMARY KEY, first INTEGER NOT NULL, last INTEGER NOT NULL, "
    "addresses TEXT NOT NULL) WITHOUT ROWID",
};

// BindRow and ReadRow go by position in this list, and the insert in Prepared has one placeholder
// for each of its 17 names. A column added here must be added in all of those and in the CREATE
// TABLE statement.
const QString kColumns = QStringLiteral(
    "t, seconds, minutes, down, up, bucket, fill, peak, max, throttle, throttled, cutoff, offpeak, "
    "throttled_minutes, cutoff_minutes, offpeak_minutes, last");

// C++ division rounds toward zero, which would put the minutes just before 1970 into the wrong
// day: -1 / 1440 is 0, but the floor is -1, the day 1969-12-31. `b` must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

QDate DateOfMinute(std::int64_t minute)
{
    return QDate(1970, 1, 1).addDays(FloorDiv(minute, kMinutesPerDay));
}

// A day counts 1440 minutes here even when the clocks change, since the scale follows the calendar
// and the clock face, not elapsed time.
std::int64_t MinuteOfDate(const QDate &date)
{
    return QDate(1970, 1, 1).daysTo(date) * kMinutesPerDay;
}

// What one minute adds to the minute counts of its hour and day.
struct MinuteCounts {
    int Minutes = 0, Throttled = 0, CutOff = 0, OffPeak = 0;
};

// Derives the counts from the seconds of the whole minute, so Write calls it on the merged row and
// not on a single part. 60 seconds give 1 minute, 61 give 2, and a row with 0 seconds still counts
// as 1.
MinuteCounts CountsOf(const HistoryRow &m)
{
    // A minute of the clock holds up to 60 seconds of real time, except in the hour that the
    // clocks repeat in autumn, when it stands for two real minutes.
    const int minutes = std::max(1, (m.Seconds + 59) / 60);
    // Off-peak needs more than half of the seconds: 31 of 60 count, 30 of 60 do not. For
    // throttling and cut-off a single second is enough.
    return {minutes, m.ThrottledSeconds > 0 ? 1 : 0, m.CutOffSeconds > 0 ? 1 : 0, 2 * m.OffPeakSeconds > m.Seconds ? 1 : 0};
}

// Sums the amounts and keeps the higher peak, but leaves Start and the four minute counts to the
// caller, because those counts cannot simply be added when two parts belong to one minute.
void AddAmounts(HistoryRow &into, const HistoryRow &more)
{
    into.Down += more.Down;
    into.Up += more.Up;
    into.Bucket += more.Bucket;
    into.ThrottledSeconds += more.ThrottledSeconds;
    into.CutOffSeconds += more.CutOffSeconds;
    into.OffPeakSeconds += more.OffPeakSeconds;
    into.Seconds += more.Seconds;
    into.Peak = std::max(into.Peak, more.Peak);
    // Fill, Max and Throttle describe a state and not an amount, so the later row's values stand.
    // On a tie the row being added wins, which lets a second part of the same minute replace the
    // first one's state; an older minute arriving late changes only sums and peak.
    if (more.Last >= into.Last) {
        into.Fill = more.Fill;
        into.Max = more.Max;
        into.Throttle = more.Throttle;
        into.Last = more.Last;
    }
}

void BindRow(QSqlQuery &q, const HistoryRow &r)
{
    // The order is that of kColumns. The casts to qint64 give QVariant an integer type it takes
    // without ambiguity.
    const QVariantList values = {qint64(r.Start), r.Seconds, r.Minutes, qint64(r.Down), qint64(r.Up), qint64(r.Bucket),
                                 r.Fill, r.Peak, r.Max, r.Throttle, r.ThrottledSeconds, r.CutOffSeconds, r.OffPeakSeconds,
                                 r.ThrottledMinutes, r.CutOffMinutes, r.OffPeakMinutes, qint64(r.Last)};
    for (int i = 0; i < values.size(); ++i) q.bindValue(i, values[i]);
}

// Reads by position in kColumns, and the query must already stand on a row.
HistoryRow ReadRow(const QSqlQuery &q)
{
    HistoryRow r;
    r.Start = q.value(0).toLongLong();
    r.Seconds = q.value(1).toInt();
    r.Minutes = q.value(2).toInt();
    r.Down = q.value(3).toLongLong();
    r.Up = q.value(4).toLongLong();
    r.Bucket = q.value(5).toLongLong();
    r.Fill = q.value(6).toInt();
    r.Peak = q.value(7).toInt();
    r.Max = q.value(8).toInt();
    r.Throttle = q.value(9).toInt();
    r.ThrottledSeconds = q.value(10).toInt();
    r.CutOffSeconds = q.value(11).toInt();
    r.OffPeakSeconds = q.value(12).toInt();
    r.ThrottledMinutes = q.value(13).toInt();
    r.CutOffMinutes = q.value(14).toInt();
    r.OffPeakMinutes = q.value(15).toInt();
    r.Last = q.value(16).toLongLong();
    return r;
}

// What stands in the way of a write, in the user's terms: a full disk is not a permission
// problem, and neither is a read-only file system.
QString WriteProblem(const QString &path, const QSqlError &error)
{
    // The codes are SQLite's own result codes as text. Those for a full disk and a lock are
    // settled at once; the file system is asked before a read-only refusal is reported, so that a
    // read-only mount gets its own message.
    const QString code = error.nativeErrorCode();
    if (code == QLatin1String("13")) return QStringLiteral("cannot be written: the disk is full");
    if (code == QLatin1String("5") || code == QLatin1String("6")) return QStringLiteral("is locked by another program");
    struct statvfs fs {};
    // The folder is asked and not the file, which may not have been created yet.
    const QByteArray folder = QFileInfo(path).absolutePath().toLocal8Bit();
    if (::statvfs(folder.constData(), &fs) == 0) {
        // SQLite reports a write refused for want of space as a plain I/O error at times.
        if (fs.f_bavail * std::uint64_t(fs.f_frsize) < 64 * 1024) return QStringLiteral("cannot be written: the disk is full");
        if (fs.f_flag & ST_RDONLY) return QStringLiteral("cannot be written: the file system is read-only");
    }
    if (code == QLatin1String("8")) return QStringLiteral("cannot be written: it is read-only");
    return QStringLiteral("cannot be written");
}

QString UniqueConnectionName()
{
    // Qt keeps connections by name for the whole process, and adding a name twice replaces the
    // earlier one. The atomic counter gives stores opened from different threads different names.
    static QAtomicInteger<int> counter;
    return QStringLiteral("tarnwick-history-%1").arg(counter.fetchAndAddRelaxed(1));
}

} // namespace

QString MinuteText(std::int64_t minute)
{
    // The floor keeps this within 0 to 1439 for negative minutes too: -1 gives 1439, so the text
    // is "1969-12-31 23:59".
    const std::int64_t ofDay = minute - FloorDiv(minute, kMinutesPerDay) * kMinutesPerDay;
    // Written by hand: ISO text from QDate stops at year 9999, and the end of a span that takes
    // in 9999-12-31 is the first minute of year 10000.
    const QDate d = DateOfMinute(minute);
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(ofDay / 60, 2, 10, QLatin1Char('0'))
        .arg(ofDay % 60, 2, 10, QLatin1Char('0'));
}

// Case does not matter, but surrounding spaces do; an empty word gives nothing.
std::optional<HistoryGrain> ParseGrain(const QString &word)
{
    const QString w = word.toLower();
    if (w == QLatin1String("minute")) return HistoryGrain::Minute;
    if (w == QLatin1String("hour")) return HistoryGrain::Hour;
    if (w == QLatin1String("day")) return HistoryGrain::Day;
    if (w == QLatin1String("month")) return HistoryGrain::Month;
    return std::nullopt;
}

// These are the words ParseGrain reads, so a name written into a "next" link can be read back from
// the request.
QString GrainName(HistoryGrain grain)
{
    switch (grain) {
    case HistoryGrain::Minute: return QStringLiteral("minute");
    case HistoryGrain::Hour: return QStringLiteral("hour");
    case HistoryGrain::Day: return QStringLiteral("day");
    case HistoryGrain::Month: break;
    }
    return QStringLiteral("month");
}

// Gives a period's own start back unchanged, so it can be applied twice. By hour, minute 500 gives
// 480; months differ in length and go through the calendar.
std::int64_t PeriodStart(std::int64_t minute, HistoryGrain grain)
{
    switch (grain) {
    case HistoryGrain::Minute: return minute;
    case HistoryGrain::Hour: return FloorDiv(minute, 60) * 60;
    case HistoryGrain::Day: return FloorDiv(minute, kMinutesPerDay) * kMinutesPerDay;
    case HistoryGrain::Month: break;
    }
    const QDate d = DateOfMinute(minute);
    return MinuteOfDate(QDate(d.year(), d.month(), 1));
}

std::int64_t NextPeriodStart(std::int64_t minute, HistoryGrain grain)
{
    const std::int64_t start = PeriodStart(minute, grain);
    switch (grain) {
    case HistoryGrain::Minute: return start + 1;
    case HistoryGrain::Hour: return start + 60;
    case HistoryGrain::Day: return start + kMinutesPerDay;
    case HistoryGrain::Month: break;
    }
    // Stepping from the first of the month matters: one month after 31 January would be clamped to
    // the end of February, not its first day.
    return MinuteOfDate(DateOfMinute(start).addMonths(1));
}

// For rows whose minute counts can simply be added: different periods, or the change that Write
// works out, whose counts may be zero or negative.
void AccumulateRow(HistoryRow &into, const HistoryRow &more)
{
    AddAmounts(into, more);
    into.Minutes += more.Minutes;
    into.ThrottledMinutes += more.ThrottledMinutes;
    into.CutOffMinutes += more.CutOffMinutes;
    into.OffPeakMinutes += more.OffPeakMinutes;
}

// Fill, Max and Throttle of the total come from the row with the latest Last, the peak is the
// highest of all rows, and the rest is added up. No rows give a default row.
HistoryRow SumRows(const std::vector<HistoryRow> &rows)
{
    HistoryRow total;
    if (rows.empty()) return total;
    total.Start = rows.front().Start;
    // Starting from the first row's Last makes that row win the tie in AddAmounts, so its state is
    // taken whatever its time.
    total.Last = rows.front().Last;
    for (const HistoryRow &r : rows) AccumulateRow(total, r);
    return total;
}

HistoryStore::HistoryStore(const QString &path, bool create) : path_(path), connection_(UniqueConnectionName())
{
    const bool exists = QFileInfo::exists(path);
    if (!exists && !create) {
        Fail(QStringLiteral("does not exist: no usage history has been recorded yet"), QString());
        return;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    // A reader opens the file read-only, so that a history in a folder it cannot write (where
    // SQLite cannot make the WAL's index file) is still read; with no index file there at all,
    // nobody is writing it, and it is read as unchanging.
    // The writer runs on its own thread and waits up to two seconds for the file's other writer
    // (the devices' recorder, a checkpoint, a second copy) to commit; a reader waits briefly.
    auto open = [&](const QString &query) {
        if (db.isOpen()) db.close();
        if (create) {
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
        } else {
            db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded) +
                               query);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=250;QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        }
        return db.open();
    };
    if (!open(QStringLiteral("?mode=ro"))) {
        Fail(QStringLiteral("cannot be opened"), db.lastError().text());
        return;
    }
    QSqlQuery q(db);
    bool read = q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && q.next();
    if (!read && !create && !QFileInfo::exists(path + QStringLiteral("-shm"))) {
        q = QSqlQuery();
        if (!open(QStringLiteral("?mode=ro&immutable=1"))) {
            Fail(QStringLiteral("cannot be opened"), db.lastError().text());
            return;
        }
        q = QSqlQuery(db);
        read = q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && q.next();
    }
    if (!read) {
        // A file of random bytes fails here ("file is not a database").
        const QString code = q.lastError().nativeErrorCode();
        if (code == QLatin1String("26") || code == QLatin1String("11"))
            Fail(QStringLiteral("is damaged or not a database"), q.lastError().text());
        else if (create)
            Fail(WriteProblem(path, q.lastError()), q.lastError().text());
        else
            Fail(QStringLiteral("cannot be read"), q.lastError().text());
        return;
    }
    const int objects = q.value(0).toInt();
    q.exec(QStringLiteral("PRAGMA application_id"));
    const int appId = q.next() ? q.value(0).toInt() : 0;
    q.exec(QStringLiteral("PRAGMA user_version"));
    const int version = q.next() ? q.value(0).toInt() : 0;
    q.finish();
    if (objects > 0 && appId != kApplicationId) {
        Fail(QStringLiteral("is not a Tarnwick usage history"), QStringLiteral("it holds other tables"));
        return;
    }
    if (objects > 0 && version > kSchemaVersion) {
        Fail(QStringLiteral("was written by a newer Tarnwick"), QStringLiteral("version %1").arg(version));
        return;
    }
    if (create) {
        if (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() || q.value(0).toString() != QLatin1String("ok")) {
            Fail(QStringLiteral("is damaged"), q.lastError().isValid() ? q.lastError().text() : q.value(0).toString());
            return;
        }
        // WAL: readers (the history window, the history command) never wait for the writer, and a
        // commit needs no sync of its own; a crash keeps every committed minute.
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next()) {
            Fail(WriteProblem(path, q.lastError()), q.lastError().text());
            return;
        }
        q.finish(); // a statement still open would keep the schema's transaction from committing
        if (!Exec(QStringLiteral("PRAGMA synchronous=NORMAL"))) return;
        if (objects == 0) {
            if (!Exec(QStringLiteral("BEGIN"))) return;
            for (const char *table : kTables) {
                if (!Exec(QStringLiteral("CREATE TABLE %1 (t INTEGER PRIMARY KEY, seconds INTEGER NOT NULL, "
                                         "minutes INTEGER NOT NULL, down INTEGER NOT NULL, up INTEGER NOT NULL, "
                                         "bucket INTEGER NOT NULL, fill INTEGER NOT NULL, peak INTEGER NOT NULL, "
                                         "max INTEGER NOT NULL, throttle INTEGER NOT NULL, throttled INTEGER NOT NULL, "
                                         "cutoff INTEGER NOT NULL, offpeak INTEGER NOT NULL, "
                                         "throttled_minutes INTEGER NOT NULL, cutoff_minutes INTEGER NOT NULL, "
                                         "offpeak_minutes INTEGER NOT NULL, last INTEGER NOT NULL)")
                              .arg(QLatin1String(table))))
                    return;
            }
            for (const char *statement : kDeviceSchema)
                if (!Exec(QLatin1String(statement))) return;
            if (!Exec(QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId)) ||
                !Exec(QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion)) || !Exec(QStringLiteral("COMMIT")))
                return;
        } else if (version < 2) {
            // A file of version 1 gains the device tables; its rows stay as they are.
            if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return;
            for (const char *statement : kDeviceSchema) {
                if (!Exec(QLatin1String(statement))) {
                    Rollback();
                    Fail(QStringLiteral("cannot be brought up to date"), error_);
                    return;
                }
            }
            if (!Exec(QStringLiteral("PRAGMA user_version=%1").arg(kSchemaVersion)) || !Exec(QStringLiteral("COMMIT"))) {
                Rollback();
                Fail(QStringLiteral("cannot be brought up to date"), error_);
                return;
            }
        }
    } else if (objects == 0) {
        Fail(QStringLiteral("holds no usage history"), QString());
        return;
    }
    ok_ = true;
}

// One pair of statements for each table, in the order of kTables.
struct HistoryStore::Statements {
    QSqlQuery Select[3];
    QSqlQuery Replace[3];
};

// Prepares on the first Write and hands out the same statements afterwards, so a store used only
// for reading never prepares them. They are kept only once all six are ready; a failure marks the
// whole store as failed.
HistoryStore::Statements *HistoryStore::Prepared()
{
    if (statements_) return statements_.get();
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    auto st = std::make_unique<Statements>();
    for (int i = 0; i < 3; ++i) {
        const QLatin1String table(kTables[i]);
        st->Select[i] = QSqlQuery(db);
        st->Replace[i] = QSqlQuery(db);
        if (!st->Select[i].prepare(QStringLiteral("SELECT %1 FROM %2 WHERE t = ?").arg(kColumns, table)) ||
            !st->Replace[i].prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES "
                                                   "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")
                                        .arg(table, kColumns))) {
            Fail(QStringLiteral("cannot be written"), st->Select[i].lastError().text() + st->Replace[i].lastError().text());
            return nullptr;
        }
    }
    statements_ = std::move(st);
    return statements_.get();
}

HistoryStore::~HistoryStore()
{
    statements_.reset(); // statements go before their connection
    {
        // The handle lives in its own block because Qt expects no copy of a connection to be left
        // when removeDatabase is called.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isOpen()) db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

// Ends the use of the store: with `ok_` false, later reads and writes return at once. The result
// is always false, so that a caller can return it directly.
bool HistoryStore::Fail(const QString &what, const QString &detail)
{
    ok_ = false;
    // Both texts go in with one call, so a "%2" in a folder name is not taken for a placeholder.
    error_ = QStringLiteral("%1 %2").arg(QFileInfo(path_).absoluteFilePath(), what);
    if (!detail.trimmed().isEmpty()) error_ += QStringLiteral(" (%1)").arg(detail.trimmed());
    return false;
}

// Records the message as Fail does but leaves `ok_` alone, so a write refused by a lock or a full
// disk can be tried again on the same store.
bool HistoryStore::Problem(const QString &what, const QString &detail)
{
    error_ = QStringLiteral("%1 %2").arg(QFileInfo(path_).absoluteFilePath(), what);
    if (!detail.trimmed().isEmpty()) error_ += QStringLiteral(" (%1)").arg(detail.trimmed());
    return false;
}

// For statements without results. A failure sets `error_` but does not roll back; callers with a
// transaction open do that themselves.
bool HistoryStore::Exec(const QString &sql)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (q.exec(sql)) return true;
    return Problem(WriteProblem(path_, q.lastError()), q.lastError().text());
}

void HistoryStore::Rollback()
{
    // After a failed statement or COMMIT: the first error is the one that counts, so this one
    // (often "no transaction is active", SQLite having rolled back already) is not kept.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.exec(QStringLiteral("ROLLBACK"));
}

// Stores all the given parts or none of them. A minute may come in several parts, over one call or
// many: each is merged into the minute's row, and the hour and day receive just what changed. An
// empty list succeeds without touching the database.
bool HistoryStore::Write(const std::vector<HistoryRow> &minutes)
{
    if (!ok_) return false;
    if (minutes.empty()) return true;
    Statements *st = Prepared();
    if (!st) return false;
    // Takes the write lock before the first read, so no other writer can change a row between its
    // SELECT and its replacement. While another holds the lock, SQLite waits up to the 250 ms set
    // at opening.
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    QSqlQuery *select = st->Select;
    QSqlQuery *replace = st->Replace;
    auto failed = [&](QSqlQuery &q) {
        // Copied first, because finishing the statements and rolling back could replace the error
        // that matters.
        const QSqlError error = q.lastError();
        for (int i = 0; i < 3; ++i) select[i].finish();
        Rollback();
        return Problem(WriteProblem(path_, error), error.text());
    };

    // Two answers in one: nothing means the SELECT itself failed, while false means there is no
    // such row yet, and `row` is then left as it was.
    auto fetch = [&](int i, std::int64_t key, HistoryRow &row) -> std::optional<bool> {
        select[i].bindValue(0, qint64(key));
        if (!select[i].exec()) return std::nullopt;
        const bool found = select[i].next();
        if (found) row = ReadRow(select[i]);
        select[i].finish();
        return found;
    };

    for (const HistoryRow &part : minutes) {
        HistoryRow old;
        const auto hadMinute = fetch(0, part.Start, old);
        if (!hadMinute) return failed(select[0]);
        HistoryRow merged = *hadMinute ? old : HistoryRow{};
        merged.Start = part.Start;
        // Last is the minute itself, so parts of one minute tie and the newest part's state
        // stands.
        AddAmounts(merged, HistoryRow{part.Start, part.Down, part.Up, part.Bucket, part.Fill, part.Peak, part.Max,
                                      part.Throttle, part.ThrottledSeconds, part.CutOffSeconds, part.OffPeakSeconds,
                                      part.Seconds, 0, 0, 0, 0, part.Start});
        // Counted afresh from the merged seconds and set, not added: two parts of 30 seconds make
        // one minute, not two.
        const MinuteCounts now = CountsOf(merged);
        const MinuteCounts before = *hadMinute ? CountsOf(old) : MinuteCounts{};
        merged.Minutes = now.Minutes;
        merged.ThrottledMinutes = now.Throttled;
        merged.CutOffMinutes = now.CutOff;
        merged.OffPeakMinutes = now.OffPeak;
        BindRow(replace[0], merged);
        if (!replace[0].exec()) return failed(replace[0]);

        // The minute's hour and day take what this part adds, and the change of its minute counts.
        HistoryRow delta = merged;
        delta.Down = part.Down;
        delta.Up = part.Up;
        delta.Bucket = part.Bucket;
        delta.ThrottledSeconds = part.ThrottledSeconds;
        delta.CutOffSeconds = part.CutOffSeconds;
        delta.OffPeakSeconds = part.OffPeakSeconds;
        delta.Seconds = part.Seconds;
        // With two parts of 30 seconds, the first adds 1 minute and the second 0. The off-peak
        // count can even go down: 20 off-peak seconds of 20 count as 1, but after 40 more at peak
        // it is 20 of 60, and the change is -1.
        delta.Minutes = now.Minutes - before.Minutes;
        delta.ThrottledMinutes = now.Throttled - before.Throttled;
        delta.CutOffMinutes = now.CutOff - before.CutOff;
        delta.OffPeakMinutes = now.OffPeak - before.OffPeak;
        const HistoryGrain grains[2] = {HistoryGrain::Hour, HistoryGrain::Day};
        for (int i = 1; i < 3; ++i) {
            const std::int64_t key = PeriodStart(part.Start, grains[i - 1]);
            HistoryRow period;
            const auto hadPeriod = fetch(i, key, period);
            if (!hadPeriod) return failed(select[i]);
            // A new period begins with this minute's Last, so the tie in AddAmounts lets the
            // minute set its state.
            if (!*hadPeriod) period = HistoryRow{key, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, merged.Last};
            AccumulateRow(period, delta);
            BindRow(replace[i], period);
            if (!replace[i].exec()) return failed(replace[i]);
        }
    }
    for (int i = 0; i < 3; ++i) select[i].finish();
    if (!Exec(QStringLiteral("COMMIT"))) {
        Rollback();
        return false;
    }
    return true;
}

// Counts back from the day of `newestMinute`, that day included, and deletes whole days only.
// Keeping 3 days with the newest minute on 2026-01-10 removes what lies before 2026-01-08 00:00.
// Day rows are not touched, so days and months can still be queried after their minutes are gone.
bool HistoryStore::ApplyRetention(std::int64_t newestMinute, const HistoryRetention &retention)
{
    if (!ok_) return false;
    const std::int64_t today = PeriodStart(newestMinute, HistoryGrain::Day);
    // Settings of 0 or less count as 1, so the newest day is never deleted.
    const std::int64_t minuteLimit = today - std::int64_t(std::max(1, retention.MinuteDays) - 1) * kMinutesPerDay;
    const std::int64_t hourLimit = today - std::int64_t(std::max(1, retention.HourDays) - 1) * kMinutesPerDay;
    if (!Exec(QStringLiteral("BEGIN IMMEDIATE"))) return false;
    // The chain stops at the first failure, and the rollback then restores rows already deleted.
    if (Exec(QStringLiteral("DELETE FROM minute WHERE t < %1").arg(minuteLimit)) &&
        Exec(QStringLiteral("DELETE FROM hour WHERE t < %1").arg(hourLimit)) && Exec(QStringLiteral("COMMIT")))
        return true;
    Rollback();
    return false;
}

// Returns rows in order of time, at most `maxRows` of them, with 0 for no limit. An empty list can
// mean an empty span or a failed read; Ok() tells them apart.
std::vector<HistoryRow> HistoryStore::Query(std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                            HistoryGrain grain, std::size_t maxRows)
{
    std::vector<HistoryRow> rows;
    if (!ok_) return rows;
    const HistoryGrain stored = grain == HistoryGrain::Month ? HistoryGrain::Day : grain;
    const char *table = kTables[stored == HistoryGrain::Minute ? 0 : stored == HistoryGrain::Hour ? 1 : 2];
    // The periods that begin in the span, and the one the span begins in; months are summed from
    // the days in the span, so a span that begins or ends inside a month takes only its days.
    const std::int64_t lo = from ? PeriodStart(*from, stored) : std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = to ? *to : std::numeric_limits<std::int64_t>::max();
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    // Months are summed from days, so their rows are not counted by the query.
    const QString limit = maxRows && grain != HistoryGrain::Month ? QStringLiteral(" LIMIT %1").arg(maxRows) : QString();
    // Months depend on this order: a day row is compared only with the last month in the list.
    q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE t >= ? AND t < ? ORDER BY t%3").arg(kColumns, QLatin1String(table), limit));
    q.bindValue(0, qint64(lo));
    q.bindValue(1, qint64(hi));
    if (!q.exec()) {
        Fail(QStringLiteral("cannot be read"), q.lastError().text());
        return rows;
    }
    while (q.next()) {
        HistoryRow r = ReadRow(q);
        if (grain == HistoryGrain::Month) {
            const std::int64_t month = PeriodStart(r.Start, HistoryGrain::Month);
            if (rows.empty() || rows.back().Start != month) {
                // Stops when a further month would begin, not when the list is full, so the last
                // month returned has all its days in the span.
                if (maxRows && rows.size() == maxRows) break;
                r.Start = month;
                rows.push_back(r);
            } else {
                AccumulateRow(rows.back(), r);
            }
        } else {
            rows.push_back(r);
        }
    }
    return rows;
}

// Uses the day table, which retention leaves alone, so the span reaches back past deleted minutes
// and hours. The second value is the newest minute recorded, not the start of its day.
std::optional<std::pair<std::int64_t, std::int64_t>> HistoryStore::Span()
{
    if (!ok_) return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // On an empty table min and max still give one row, holding NULL, hence the extra test.
    if (!q.exec(QStringLiteral("SELECT min(t), max(last) FROM day")) || !q.next() || q.value(0).isNull())
        return std::nullopt;
    return std::make_pair(q.value(0).toLongLong(), q.value(1).toLongLong());
}

// 0 stands for no history or a failed read.
std::int64_t HistoryStore::NewestMinute()
{
    const auto span = Span();
    return span ? span->second : 0;
}

} // namespace tarnwick
