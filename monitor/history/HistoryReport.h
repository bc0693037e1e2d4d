// The usage history as text: the aligned table, CSV and JSON of the history command, and the
// JSON answer of the service's history request, all from the same query.
#pragma once

#include "monitor/history/HistoryStore.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace tarnwick {

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM[:SS]" as a local minute. A bare date is
// the start of that day, or with `endOfDay` the start of the next one (so "--to" takes the whole
// day in). The last minute read is "10000-01-01 00:00", the end of 9999-12-31 as MinuteText
// writes it. Nothing for any other text.
std::optional<std::int64_t> ParseHistoryDate(const QString &text, bool endOfDay);

struct HistoryQuery {
    std::optional<std::int64_t> From; // first minute; none: from the beginning
    std::optional<std::int64_t> To;   // first minute not wanted; none: up to now
    HistoryGrain By = HistoryGrain::Day;
};

// The label of a period: "2026-12-16 08:37", "2026-12-16 08:00", "2026-12-16", "2026-12".
QString PeriodText(std::int64_t start, HistoryGrain grain);

// The days of a month row that the query's span takes in (first and last day, "YYYY-MM-DD"), when
// it cuts the month; nothing for a whole month or another grain.
std::optional<std::pair<QString, QString>> PartialMonth(std::int64_t start, const HistoryQuery &query);

// A month that the span cuts is marked: "2026-01*" with its days below the table; its first and
// last day in two more CSV columns ("first_day", "last_day", empty for whole months), and
// "partial", "first_day", "last_day" in its JSON row.
QString HistoryTable(const std::vector<HistoryRow> &rows, const HistoryQuery &query);
QString HistoryCsv(const std::vector<HistoryRow> &rows, const HistoryQuery &query);
QString HistoryTable(const std::vector<HistoryRow> &rows, HistoryGrain grain);
QString HistoryCsv(const std::vector<HistoryRow> &rows, HistoryGrain grain);
// `next`: the first period of the following page, when the rows stop short of the query's end.
QByteArray HistoryJson(const std::vector<HistoryRow> &rows, const HistoryQuery &query,
                       std::optional<std::int64_t> next = std::nullopt, int limit = 0);

// The answer to GET /history?from=&to=&by=&limit= for the history in `dataFolder` (the program's
// data folder when empty): status 200 with the JSON above, 400 for a bad parameter (or `to` not
// after `from`), 404 when there is no history, 503 when it cannot be read; errors are
// {"error": "..."}. Empty texts mean "not given" (by: day). An answer holds at most `limit` rows
// (at most, and by default, kHistoryPageRows); when more follow, "next" is the request of the
// next page and "total" covers this page's rows.
constexpr int kHistoryPageRows = 1440;
struct HistoryAnswer {
    int Status = 200;
    QByteArray Body;
};
HistoryAnswer AnswerHistoryRequest(const QString &dataFolder, const QString &from, const QString &to,
                                   const QString &by, const QString &limit = {});

// The parameters of such a request read, before any database is opened: the query, and the
// limit as given (0 when not given). Nothing for a bad parameter, with the 400 answer in `refusal`.
struct HistoryRequest {
    HistoryQuery Query;
    int Limit = 0;
};
std::optional<HistoryRequest> ParseHistoryRequest(const QString &from, const QString &to, const QString &by,
                                                  const QString &limit, HistoryAnswer *refusal = nullptr);

} // namespace tarnwick
