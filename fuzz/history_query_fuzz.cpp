// Fuzzes the parameters of the service's GET /history (from, to, by, limit) as they are read
// before any database is opened. Input: the four values, separated by '&', percent-encoded as in
// a query string. Checks:
// - a request that is refused is refused with 400 and a JSON error;
// - one that is taken has its dates where they were given, "to" after "from", a limit in range;
// - every minute the answer writes back (its span, the request of its next page) reads back to
//   the same minute, so that a client that follows "next" as it is gets the page that follows.
#include "monitor/history/HistoryReport.h"

#include <QByteArray>
#include <QList>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnwick;

namespace {

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "history query: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096) return 0;
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)).split('&');
    QString value[4];
    for (int i = 0; i < 4 && i < parts.size(); ++i) value[i] = QUrl::fromPercentEncoding(parts[i]);
    const QString &from = value[0], &to = value[1], &by = value[2], &limit = value[3];

    HistoryAnswer refusal;
    const auto request = ParseHistoryRequest(from, to, by, limit, &refusal);
    if (!request) {
        Check(refusal.Status == 400, "a refusal is not a 400");
        Check(QJsonDocument::fromJson(refusal.Body).object().value("error").isString(), "a refusal without its error");
        return 0;
    }
    const HistoryQuery &q = request->Query;
    Check(q.From.has_value() == !from.isEmpty(), "from given and not taken, or taken and not given");
    Check(q.To.has_value() == !to.isEmpty(), "to given and not taken, or taken and not given");
    Check(!q.From || !q.To || *q.To > *q.From, "to not after from");
    Check(request->Limit >= 0 && request->Limit <= kHistoryPageRows, "limit out of range");
    if (q.From) Check(ParseHistoryDate(MinuteText(*q.From), false) == q.From, "from does not read back");
    if (q.To) Check(ParseHistoryDate(MinuteText(*q.To), false) == q.To, "to does not read back");

    // An answer whose next page starts at the first minute of the span (or one minute into it).
    const std::int64_t nextMinute = q.From ? *q.From : (q.To ? *q.To - 1 : 0);
    std::vector<HistoryRow> rows(1);
    rows[0].Start = PeriodStart(nextMinute, q.By);
    (void)PeriodText(rows[0].Start, q.By);
    (void)PartialMonth(rows[0].Start, q);
    const QByteArray json = HistoryJson(rows, q, nextMinute, request->Limit);
    const QJsonObject answer = QJsonDocument::fromJson(json).object();
    Check(!answer.isEmpty(), "the answer is not a JSON object");
    const QUrl next(answer.value("next").toString());
    Check(next.path() == QLatin1String("/history"), "next is not a history request");
    const QUrlQuery items(next);
    const auto again = ParseHistoryRequest(items.queryItemValue("from", QUrl::FullyDecoded), items.queryItemValue("to", QUrl::FullyDecoded),
                                           items.queryItemValue("by", QUrl::FullyDecoded), items.queryItemValue("limit", QUrl::FullyDecoded));
    Check(again.has_value(), "the next page's request is refused");
    Check(again->Query.By == q.By, "the next page has another grain");
    Check(again->Query.From == nextMinute, "the next page starts elsewhere");
    Check(again->Query.To == q.To, "the next page ends elsewhere");
    Check(again->Limit == request->Limit, "the next page has another limit");
    return 0;
}
