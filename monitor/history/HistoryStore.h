// The usage history on disk: one row per minute of use, and hourly and daily totals, in an SQLite
// file beside the settings. Minute rows are kept for MinuteDays, hour rows for HourDays, day rows
// for ever. Every minute written also goes into its hour and its day in the same transaction, so
// dropping an old minute or hour loses nothing from the totals above it.
//
// Times are local wall-clock minutes counted from 1970-01-01 00:00 (the program's date-times are
// local too), so a day of history is a day on the user's calendar.
#pragma once

#include "monitor/core/Formats.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwick {

// A minute's "YYYY-MM-DD HH:MM" text (the minute scale itself, MinuteOfDateTime and
// DateTimeOfMinute, is the date-time scale's, in monitor/core/Formats.h).
QString MinuteText(std::int64_t minute);

enum class HistoryGrain { Minute, Hour, Day, Month };
// "minute", "hour", "day", "month" (without regard to case); nothing for other words.
std::optional<HistoryGrain> ParseGrain(const QString &word);
QString GrainName(HistoryGrain grain);
// The first minute of the period of `grain` that holds `minute`, and of the period after it.
std::int64_t PeriodStart(std::int64_t minute, HistoryGrain grain);
std::int64_t NextPeriodStart(std::int64_t minute, HistoryGrain grain);

// One minute as the tick's owner hands it over, or one period of a query.
struct HistoryRow {
    std::int64_t Start = 0;      // first minute of the period
    std::int64_t Down = 0;       // bytes counted as download
    std::int64_t Up = 0;         // bytes counted as upload
    std::int64_t Bucket = 0;     // download bytes that raised the bucket fill
    std::int32_t Fill = 0;       // bucket fill (FapBytes) at the end of the period
    std::int32_t Peak = 0;       // highest fill at any second of the period
    std::int32_t Max = 0;        // limit in force (FapMax) at the end of the period
    std::int32_t Throttle = 0;   // throttle limit at the end of the period
    std::int32_t ThrottledSeconds = 0;
    std::int32_t CutOffSeconds = 0;
    std::int32_t OffPeakSeconds = 0;
    std::int32_t Seconds = 0;    // ticks counted
    // Minutes with any throttled / cut-off second, minutes mostly off-peak, minutes with data.
    std::int32_t ThrottledMinutes = 0;
    std::int32_t CutOffMinutes = 0;
    std::int32_t OffPeakMinutes = 0;
    std::int32_t Minutes = 0;
    std::int64_t Last = 0;       // the minute Fill, Max and Throttle were taken at

    bool operator==(const HistoryRow &) const = default;
};

// The sums of consecutive periods: byte and second counts added, fill and limits of the latest.
HistoryRow SumRows(const std::vector<HistoryRow> &rows);
// Adds `more` (a later part of the same period, or a later period) into `into`.
void AccumulateRow(HistoryRow &into, const HistoryRow &more);

struct HistoryRetention {
    int MinuteDays = 14;
    int HourDays = 730;
};

class HistoryStore {
public:
    // Opens (or, with `create`, creates) the database. Use Ok()/Error() before anything else.
    // Never deletes or rewrites a file it cannot use: it reports and stays closed.
    HistoryStore(const QString &path, bool create);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    bool Ok() const { return ok_; }
    QString Error() const { return error_; }
    QString Path() const { return path_; }

    // Adds whole or partial minutes (one transaction for all of them): a minute already stored
    // is added to, as after a restart in the middle of that minute. False on a failure (Error()):
    // then nothing of them was written, and the store stays usable for another try.
    bool Write(const std::vector<HistoryRow> &minutes);
    // Drops minute and hour rows older than the retention before `newestMinute`.
    bool ApplyRetention(std::int64_t newestMinute, const HistoryRetention &retention);

    // The periods of `grain` from `from` up to, not including, `to` (period starts), oldest first.
    // Minutes older than the minute retention are gone; ask by hour or day for them. Months are
    // summed from the days of the span only (a month cut by `from` or `to` is partial). At most
    // `maxRows` periods when it is not 0.
    std::vector<HistoryRow> Query(std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                  HistoryGrain grain, std::size_t maxRows = 0);
    // The start of the first day with any data and the last minute written (from the day table,
    // which is never thinned), if any.
    std::optional<std::pair<std::int64_t, std::int64_t>> Span();
    std::int64_t NewestMinute();

private:
    // Fail: the file cannot be used at all (Ok() turns false); Problem: this operation failed.
    bool Fail(const QString &what, const QString &detail);
    bool Problem(const QString &what, const QString &detail);
    bool Exec(const QString &sql);
    void Rollback();

    struct Statements;
    Statements *Prepared();

    QString path_;
    QString connection_;
    std::unique_ptr<Statements> statements_; // prepared once, for the minute writes
    bool ok_ = false;
    QString error_;
};

} // namespace tarnwick
