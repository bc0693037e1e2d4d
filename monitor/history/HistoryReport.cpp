/*
 * Turns rows of recorded usage into an aligned text table, CSV or compact JSON, and answers a
 * history request with a status code and a JSON body. A request goes through parameter parsing
 * first, then a store opened for reading, then the JSON writer, and the first step that fails
 * decides the status. The three formats share one test for months that the span cuts, so they mark
 * the same ones. Spans are half-open, in local minutes counted from 1970-01-01 00:00, and period
 * arithmetic and totals come from the store's free functions.
 */
#include "monitor/history/HistoryReport.h"

#include "monitor/history/HistoryRecorder.h"

#include <QDate>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace tarnwick {

namespace {

// Rounded to two decimals: 1572864 bytes read "1.50", and a few hundred bytes read "0.00".
QString Megabytes(std::int64_t bytes)
{
    // The program's "MB" is 1048576 bytes; machine formats carry the bytes themselves.
    return QString::number(static_cast<double>(bytes) / 1048576.0, 'f', 2);
}

// The byte counts go in as doubles, which hold whole numbers exactly up to 2^53. HistoryJson
// builds its "total" from this too, so a key added here appears in both places.
QJsonObject RowObject(const HistoryRow &r, HistoryGrain grain)
{
    QJsonObject o;
    o["start"] = PeriodText(r.Start, grain);
    o["down"] = static_cast<double>(r.Down);
    o["up"] = static_cast<double>(r.Up);
    o["bucket"] = static_cast<double>(r.Bucket);
    o["fill"] = r.Fill;
    o["peak"] = r.Peak;
    o["max"] = r.Max;
    o["throttle"] = r.Throttle;
    o["throttled_seconds"] = r.ThrottledSeconds;
    o["cutoff_seconds"] = r.CutOffSeconds;
    o["throttled_minutes"] = r.ThrottledMinutes;
    o["cutoff_minutes"] = r.CutOffMinutes;
    o["offpeak_minutes"] = r.OffPeakMinutes;
    o["minutes"] = r.Minutes;
    o["seconds"] = r.Seconds;
    return o;
}

QByteArray ErrorBody(const QString &text)
{
    return QJsonDocument(QJsonObject{{"error", text}}).toJson(QJsonDocument::Compact);
}

} // namespace

// A bare date yields its midnight, moved on one day by `endOfDay`; a time in the text replaces
// that result, so the flag then has no effect. With it, "2026-01-31" gives 2026-02-01 00:00, while
// "2026-01-31 08:37" gives 08:37 on the 31st either way.
std::optional<std::int64_t> ParseHistoryDate(const QString &text, bool endOfDay)
{
    // Years of four digits; and the first minute of year 10000, which ends a span that takes in
    // 9999-12-31 and is written back in the request of a next page.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4,5})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$)"));
    // An inclusive bound: "9999-12-31" with `endOfDay` lands exactly on it and passes, while
    // "10000-01-01 00:01" is one minute past it and is refused.
    static const std::int64_t kLastMinute = QDate(1970, 1, 1).daysTo(QDate(10000, 1, 1)) * 1440;
    const auto m = pattern.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern checks digits, not the calendar: 2026-02-30 matches it and is turned away here.
    if (!date.isValid()) return std::nullopt;
    const std::int64_t day = QDate(1970, 1, 1).daysTo(date) * 1440;
    std::int64_t result = endOfDay ? day + 1440 : day;
    if (m.hasCaptured(4)) {
        const int hour = m.captured(4).toInt(), minute = m.captured(5).toInt();
        // Seconds are checked for range and then dropped, as the result is a whole minute:
        // 08:37:59 reads as 08:37.
        const int second = m.hasCaptured(6) ? m.captured(6).toInt() : 0;
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        result = day + hour * 60 + minute;
    }
    if (result > kLastMinute) return std::nullopt;
    return result;
}

// Day and month labels are cut from the front of the minute's text. `start` must already be the
// start of its period, because an hour label prints the minutes as they are.
QString PeriodText(std::int64_t start, HistoryGrain grain)
{
    const QString text = MinuteText(start); // "YYYY-MM-DD HH:MM"
    switch (grain) {
    case HistoryGrain::Minute:
    case HistoryGrain::Hour: return text;
    case HistoryGrain::Day: return text.left(10);
    case HistoryGrain::Month: break;
    }
    return text.left(7);
}

// Rounds the span out to whole days as HistoryStore::Query does when it sums a month from day
// rows, so the days named are the days added up. For January, a span from 2026-01-10 08:00 to
// 2026-01-20 00:00 gives "2026-01-10" and "2026-01-19".
std::optional<std::pair<QString, QString>> PartialMonth(std::int64_t start, const HistoryQuery &query)
{
    if (query.By != HistoryGrain::Month) return std::nullopt;
    const std::int64_t end = NextPeriodStart(start, HistoryGrain::Month);
    std::int64_t first = start, last = end; // days [first, last)
    if (query.From) first = std::max(first, PeriodStart(*query.From, HistoryGrain::Day));
    // `To` is exclusive, hence the minus one: midnight of the 20th still ends the 19th, whereas
    // 08:00 on the 20th takes in the 20th, whose day row is summed whole.
    if (query.To) last = std::min(last, NextPeriodStart(*query.To - 1, HistoryGrain::Day));
    if (first == start && last == end) return std::nullopt;
    // `last` is the midnight after the last day, so a day comes off for the label; the max keeps
    // that label from falling before the first day.
    return std::make_pair(MinuteText(first).left(10), MinuteText(std::max(first, last - 1440)).left(10));
}

// With neither From nor To set, no month counts as cut, so this form prints no asterisks and no
// notes.
QString HistoryTable(const std::vector<HistoryRow> &rows, HistoryGrain grain)
{
    HistoryQuery query;
    query.By = grain;
    return HistoryTable(rows, query);
}

QString HistoryCsv(const std::vector<HistoryRow> &rows, HistoryGrain grain)
{
    HistoryQuery query;
    query.By = grain;
    return HistoryCsv(rows, query);
}

// Gathers all lines as cells first, since a column's width is known only once the totals line is
// in too, and pads them afterwards. The cells must keep the order and number of `head`, because
// `width` has one entry for each of its columns.
QString HistoryTable(const std::vector<HistoryRow> &rows, const HistoryQuery &query)
{
    const HistoryGrain grain = query.By;
    QStringList notes;
    const QStringList head = {GrainName(grain), "down MB", "up MB", "total MB", "bucket MB", "peak fill MB",
                              "end fill MB", "throttled min", "cut-off min", "off-peak min"};
    auto cells = [grain](const HistoryRow &r, const QString &label) {
        return QStringList{label.isEmpty() ? PeriodText(r.Start, grain) : label,
                           Megabytes(r.Down),
                           Megabytes(r.Up),
                           Megabytes(r.Down + r.Up),
                           Megabytes(r.Bucket),
                           Megabytes(r.Peak),
                           Megabytes(r.Fill),
                           QString::number(r.ThrottledMinutes),
                           QString::number(r.CutOffMinutes),
                           QString::number(r.OffPeakMinutes)};
    };
    std::vector<QStringList> lines{head};
    for (const HistoryRow &r : rows) {
        const auto part = PartialMonth(r.Start, query);
        if (part) notes << QStringLiteral("%1* only %2 to %3").arg(PeriodText(r.Start, grain), part->first, part->second);
        lines.push_back(cells(r, part ? PeriodText(r.Start, grain) + QLatin1Char('*') : QString()));
    }
    // Without rows this is still written, from the default row that SumRows returns.
    lines.push_back(cells(SumRows(rows), QStringLiteral("total")));

    std::vector<qsizetype> width(head.size(), 0);
    for (const QStringList &l : lines)
        for (qsizetype i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
    QString out;
    auto put = [&](const QStringList &l) {
        QStringList padded;
        for (qsizetype i = 0; i < l.size(); ++i)
            padded << (i == 0 ? l[i].leftJustified(width[i]) : l[i].rightJustified(width[i]));
        out += padded.join(QStringLiteral("  ")) + QLatin1Char('\n');
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 1) {
            // The rule is as long as the widths plus two spaces for each gap: with ten columns,
            // their sum plus 18.
            qsizetype total = 0;
            for (qsizetype w : width) total += w;
            out += QString(total + 2 * (qsizetype(width.size()) - 1), QLatin1Char('-')) + QLatin1Char('\n');
        }
        put(lines[i]);
    }
    for (const QString &note : notes) out += note + QLatin1Char('\n');
    return out;
}

// Numbers and period labels contain no comma, so nothing is quoted. The header text and the value
// list must stay in the same order.
QString HistoryCsv(const std::vector<HistoryRow> &rows, const HistoryQuery &query)
{
    const HistoryGrain grain = query.By;
    const bool months = grain == HistoryGrain::Month;
    QString out = QStringLiteral("start,down,up,bucket,fill,peak,max,throttle,throttled_seconds,cutoff_seconds,"
                                 "throttled_minutes,cutoff_minutes,offpeak_minutes,minutes,seconds");
    out += months ? QStringLiteral(",first_day,last_day\n") : QStringLiteral("\n");
    for (const HistoryRow &r : rows) {
        out += QStringList{PeriodText(r.Start, grain),
                           QString::number(r.Down),
                           QString::number(r.Up),
                           QString::number(r.Bucket),
                           QString::number(r.Fill),
                           QString::number(r.Peak),
                           QString::number(r.Max),
                           QString::number(r.Throttle),
                           QString::number(r.ThrottledSeconds),
                           QString::number(r.CutOffSeconds),
                           QString::number(r.ThrottledMinutes),
                           QString::number(r.CutOffMinutes),
                           QString::number(r.OffPeakMinutes),
                           QString::number(r.Minutes),
                           QString::number(r.Seconds)}
                   .join(QLatin1Char(','));
        if (months) {
            const auto part = PartialMonth(r.Start, query);
            // A whole month gets two empty fields, so its line has as many columns as the header.
            out += part ? QStringLiteral(",%1,%2").arg(part->first, part->second) : QStringLiteral(",,");
        }
        out += QLatin1Char('\n');
    }
    return out;
}

QByteArray HistoryJson(const std::vector<HistoryRow> &rows, const HistoryQuery &query, std::optional<std::int64_t> next,
                       int limit)
{
    QJsonObject o;
    o["by"] = GrainName(query.By);
    // An open side of the span is written as null, so the key is there either way.
    o["from"] = query.From ? QJsonValue(MinuteText(*query.From)) : QJsonValue();
    o["to"] = query.To ? QJsonValue(MinuteText(*query.To)) : QJsonValue();
    QJsonArray list;
    for (const HistoryRow &r : rows) {
        QJsonObject row = RowObject(r, query.By);
        if (const auto part = PartialMonth(r.Start, query)) {
            row["partial"] = true;
            row["first_day"] = part->first;
            row["last_day"] = part->second;
        }
        list.append(row);
    }
    o["rows"] = list;
    QJsonObject total = RowObject(SumRows(rows), query.By);
    total.remove("start");
    o["total"] = total;
    if (next) {
        // Minutes in the form the request takes them back, so a client follows "next" as it is.
        const auto param = [](std::int64_t minute) { return MinuteText(minute).replace(QLatin1Char(' '), QLatin1Char('T')); };
        // Keeps the grain, the end and the given limit, and moves the start to the first period
        // not shown: after 1 and 2 January with a limit of 2, it is
        // "/history?by=day&from=2026-01-03T00:00&limit=2".
        QString url = QStringLiteral("/history?by=%1&from=%2").arg(GrainName(query.By), param(*next));
        if (query.To) url += QStringLiteral("&to=") + param(*query.To);
        if (limit) url += QStringLiteral("&limit=%1").arg(limit);
        o["next"] = url;
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<HistoryRequest> ParseHistoryRequest(const QString &from, const QString &to, const QString &by,
                                                  const QString &limitText, HistoryAnswer *refusal)
{
    const auto refuse = [refusal](const QString &text) -> std::optional<HistoryRequest> {
        if (refusal) *refusal = {400, ErrorBody(text)};
        return std::nullopt;
    };
    HistoryRequest request;
    HistoryQuery &query = request.Query;
    if (!by.isEmpty()) {
        const auto grain = ParseGrain(by);
        if (!grain) return refuse(QStringLiteral("by must be minute, hour, day or month"));
        query.By = *grain;
    }
    // The assignment stores the parsed date and tests it at once; an empty text skips it and
    // leaves that side open.
    if (!from.isEmpty() && !(query.From = ParseHistoryDate(from, false)))
        return refuse(QStringLiteral("bad date in from (use YYYY-MM-DD or YYYY-MM-DDTHH:MM)"));
    if (!to.isEmpty() && !(query.To = ParseHistoryDate(to, true)))
        return refuse(QStringLiteral("bad date in to (use YYYY-MM-DD or YYYY-MM-DDTHH:MM)"));
    // Because `to` is read with `endOfDay`, the same date in both parameters passes and covers
    // that one day.
    if (query.From && query.To && *query.To <= *query.From) return refuse(QStringLiteral("to must come after from"));
    if (!limitText.isEmpty()) {
        bool ok = false;
        // Text such as "ten" clears `ok`. An explicit 0 is refused as well, which leaves 0 free to
        // mean that no limit was given.
        request.Limit = limitText.toInt(&ok);
        if (!ok || request.Limit < 1 || request.Limit > kHistoryPageRows)
            return refuse(QStringLiteral("limit must be a whole number from 1 to %1").arg(kHistoryPageRows));
    }
    return request;
}

HistoryAnswer AnswerHistoryRequest(const QString &dataFolder, const QString &from, const QString &to,
                                   const QString &by, const QString &limitText)
{
    HistoryAnswer refusal;
    const auto request = ParseHistoryRequest(from, to, by, limitText, &refusal);
    if (!request) return refusal;
    const HistoryQuery &query = request->Query;
    const int limit = request->Limit ? request->Limit : kHistoryPageRows;

    // Opened as a reader, so a request never creates a database. A path where no file exists gives
    // 404; a file that is there but cannot be used gives 503.
    HistoryStore store(HistoryDatabasePath(dataFolder), false);
    if (!store.Ok()) return {QFileInfo::exists(store.Path()) ? 503 : 404, ErrorBody(store.Error())};
    // One row more than a page tells whether another page follows, and where it begins.
    std::vector<HistoryRow> rows = store.Query(query.From, query.To, query.By, static_cast<std::size_t>(limit) + 1);
    // A failed read also returns a list, perhaps an empty one, so the store's state is checked
    // before the rows are used.
    if (!store.Ok()) return {503, ErrorBody(store.Error())};
    std::optional<std::int64_t> next;
    if (rows.size() > static_cast<std::size_t>(limit)) {
        // With a limit of 2, three rows were asked for: the third one's start becomes the next
        // page's `from`, and the row itself is dropped so that the total does not count it.
        next = rows[static_cast<std::size_t>(limit)].Start;
        rows.resize(static_cast<std::size_t>(limit));
    }
    // Passes the limit as given, not the default, so the link repeats it only for a client that
    // sent one.
    return {200, HistoryJson(rows, query, next, request->Limit)};
}

} // namespace tarnwick
