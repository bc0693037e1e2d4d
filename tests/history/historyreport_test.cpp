// The history as text: the dates the command and the service take, and the service's answer for
// every kind of request.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QJsonObject>
#include <QTemporaryDir>

namespace tarnwick {
namespace {

TEST(HistoryDates, DayOrMinuteAndNothingElse)
{
    // A minute is a plain number, so the expected values below are sums: 08:37 is dec16 + 517.
    const std::int64_t dec16 = *ParseHistoryDate("2026-12-16", false);
    EXPECT_EQ(MinuteText(dec16), "2026-12-16 00:00");
    // Minutes count from 1970-01-01 00:00. The added 1440 leads past the last day to the midnight
    // that ends it.
    const std::int64_t lastMinute = QDate(1970, 1, 1).daysTo(QDate(9999, 12, 31)) * 1440 + 1440;
    struct Case {
        const char *text;
        // Matters for a text without a time, which then means the midnight after that day. With a
        // time it changes nothing: 08:37:59 gives 08:37 although the flag is set, and its seconds
        // are dropped.
        bool endOfDay;
        std::optional<std::int64_t> minute;
    };
    // Spaces around the date are accepted, other trailing text is not. 2024-02-29 exists and lies
    // 1021 days before dec16; 2026-02-29 does not exist. The first day of year 10000 is taken as a
    // start but refused as a day to its end, which would lie 1440 minutes past the limit.
    const Case cases[] = {
        {"2026-12-16", true, dec16 + 1440},
        {"2026-12-16 08:37", false, dec16 + 8 * 60 + 37},
        {"2026-12-16T08:37:59", true, dec16 + 8 * 60 + 37},
        {" 2026-12-16 ", false, dec16},
        {"2024-02-29", false, dec16 - (1021) * 1440},
        {"2026-02-29", false, std::nullopt},
        {"2026-12-16 24:00", false, std::nullopt},
        {"2026-12-16 08:60", false, std::nullopt},
        {"16.12.2026", false, std::nullopt},
        {"2026-12-16x", false, std::nullopt},
        {"", false, std::nullopt},
        // The end of the last day is the first minute of year 10000, as MinuteText writes it,
        // and nothing after it.
        {"9999-12-31", true, lastMinute},
        {"10000-01-01 00:00", false, lastMinute},
        {"10000-01-01", false, lastMinute},
        {"10000-01-01", true, std::nullopt},
        {"10000-01-01T00:01", false, std::nullopt},
        {"99999-01-01", false, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(ParseHistoryDate(c.text, c.endOfDay), c.minute) << c.text;
    EXPECT_EQ(MinuteText(lastMinute), "10000-01-01 00:00");
}

// The request of the next page reads back to the page that follows, also for a span that takes
// in the last day (its end is written in year 10000).
TEST(HistoryDates, TheNextPageOfASpanReadsBack)
{
    for (const char *to : {"2026-12-16", "9999-12-31"}) {
        const auto request = ParseHistoryRequest("2026-12-01", to, "hour", "24");
        ASSERT_TRUE(request) << to;
        // One page of 24 hour rows after the start: 2026-12-02 00:00.
        const std::int64_t next = request->Query.From.value() + 24 * 60;
        // Rows are left out because the link depends on the query, the next start and the limit
        // handed in, not on the rows.
        const QJsonObject answer = QJsonDocument::fromJson(HistoryJson({}, request->Query, next, request->Limit)).object();
        const QUrlQuery items(QUrl(answer.value("next").toString()));
        // Filled with the reason if the link is refused, so a failure below can show it.
        HistoryAnswer refusal;
        const auto again = ParseHistoryRequest(items.queryItemValue("from"), items.queryItemValue("to"),
                                               items.queryItemValue("by"), items.queryItemValue("limit"), &refusal);
        ASSERT_TRUE(again) << to << ": " << refusal.Body.toStdString();
        EXPECT_EQ(again->Query.From, next) << to;
        // The end was moved to midnight when the first request was read. Reading the link must not
        // move it by another day, nor refuse it when it lies in year 10000.
        EXPECT_EQ(again->Query.To, request->Query.To) << to;
        EXPECT_EQ(again->Query.By, HistoryGrain::Hour) << to;
        EXPECT_EQ(again->Limit, 24) << to;
    }
}

TEST(HistoryAnswerTest, StatusAndBodyForEveryKindOfRequest)
{
    static int argc = 1;
    static char name[] = "historyreport_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    // One folder with a good history, one that gets no database at all and one whose database is
    // junk; they lead to 200, 404 and 503.
    QTemporaryDir withHistory, without, damaged;
    const std::int64_t noon = *ParseHistoryDate("2026-12-16 12:00", false);
    {
        // Closed at the end of the block, before the first request opens the same database.
        HistoryStore store(HistoryDatabasePath(withHistory.path()), true);
        HistoryRow a, b;
        a.Start = a.Last = noon;
        a.Down = 1000;
        a.Seconds = 60;
        b = a;
        // Exactly one day after the first row, so a request for 2026-12-16 has to find one row and
        // an open one both, 1030 bytes in all.
        b.Start = b.Last = noon + 1440;
        b.Down = 30;
        ASSERT_TRUE(store.Write({a, b}));
    }
    QFile junk(HistoryDatabasePath(damaged.path()));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // The same byte throughout, so the file lacks the header an SQLite database begins with.
    junk.write(QByteArray(4096, '\x5a'));
    junk.close();

    struct Case {
        QString folder, from, to, by;
        int status;
        const char *contains;
    };
    // A bare day in "to" means its end, so 2026-12-16 to 2026-12-16 is a whole day. From
    // 2026-12-17 to 2026-12-16 is then an empty span, as both ends are 2026-12-17 00:00, and is
    // refused like two equal minutes. An empty "by" means days.
    const Case cases[] = {
        {withHistory.path(), "", "", "", 200, R"("by":"day")"},
        {withHistory.path(), "2026-12-16", "2026-12-16", "hour", 200, R"("start":"2026-12-16 12:00")"},
        {withHistory.path(), "", "", "week", 400, "by must be"},
        {withHistory.path(), "tomorrow", "", "", 400, "bad date in from"},
        {withHistory.path(), "", "2026-12-32", "", 400, "bad date in to"},
        {without.path(), "", "", "", 404, "no usage history has been recorded yet"},
        {damaged.path(), "", "", "", 503, "damaged"},
        {withHistory.path(), "2026-12-17", "2026-12-16", "", 400, "to must come after from"},
        {withHistory.path(), "2026-12-16 12:00", "2026-12-16T12:00", "minute", 400, "to must come after from"},
    };
    for (const Case &c : cases) {
        const HistoryAnswer a = AnswerHistoryRequest(c.folder, c.from, c.to, c.by);
        EXPECT_EQ(a.Status, c.status) << c.from.toStdString() << " " << c.by.toStdString();
        EXPECT_TRUE(a.Body.contains(c.contains)) << a.Body.toStdString();
        // Refusals have to be JSON as well, so a client can parse the body whatever the status.
        EXPECT_FALSE(QJsonDocument::fromJson(a.Body).isNull()) << a.Body.toStdString();
    }

    const QJsonObject all = QJsonDocument::fromJson(AnswerHistoryRequest(withHistory.path(), "", "", "").Body).object();
    EXPECT_EQ(all["rows"].toArray().size(), 2);
    EXPECT_EQ(all["total"]["down"].toDouble(), 1030);
    const QJsonObject oneDay =
        QJsonDocument::fromJson(AnswerHistoryRequest(withHistory.path(), "2026-12-16", "2026-12-16", "minute").Body).object();
    EXPECT_EQ(oneDay["rows"].toArray().size(), 1);
    // The answer names the end as the midnight after the day asked for, not as the day itself.
    EXPECT_EQ(oneDay["to"].toString(), "2026-12-17 00:00");
}

// An answer holds at most a page of rows; "next" asks for the rest, page by page, and the pages
// together are every row once.
TEST(HistoryAnswerTest, LongAnswersComeInPages)
{
    static int argc = 1;
    static char name[] = "historyreport_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    QTemporaryDir folder;
    const std::int64_t first = *ParseHistoryDate("2026-12-14 00:00", false);
    // Two days and 120 minutes, so the default page size leaves a short last page.
    const int minutes = 3000;
    {
        HistoryStore store(HistoryDatabasePath(folder.path()), true);
        std::vector<HistoryRow> rows;
        for (int i = 0; i < minutes; ++i) {
            HistoryRow r;
            r.Start = r.Last = first + i;
            // Numbers the rows from 1 in order of time, so a row skipped or sent twice at a page
            // border breaks the sequence checked below.
            r.Down = i + 1;
            r.Seconds = 60;
            rows.push_back(r);
        }
        ASSERT_TRUE(store.Write(rows));
    }
    // An empty limit asks for the default page size. With 1000 the link has to carry the limit on,
    // or the second page would be longer than allowed.
    for (const QString &limit : {QString(), QStringLiteral("1000")}) {
        QUrlQuery next(QStringLiteral("by=minute&to=2026-12-20"));
        if (!limit.isEmpty()) next.addQueryItem(QStringLiteral("limit"), limit);
        std::int64_t expected = 1, pages = 0;
        for (;;) {
            const HistoryAnswer a = AnswerHistoryRequest(folder.path(), next.queryItemValue("from"), next.queryItemValue("to"),
                                                         next.queryItemValue("by"), next.queryItemValue("limit"));
            ASSERT_EQ(a.Status, 200) << a.Body.toStdString();
            const QJsonObject o = QJsonDocument::fromJson(a.Body).object();
            const QJsonArray rows = o["rows"].toArray();
            EXPECT_LE(rows.size(), limit.isEmpty() ? kHistoryPageRows : limit.toInt());
            for (const QJsonValue &row : rows) EXPECT_EQ(row["down"].toInteger(), expected++);
            ++pages;
            // A missing "next" marks the last page and is the loop's normal way out.
            if (!o.contains("next")) break;
            const QString url = o["next"].toString();
            ASSERT_TRUE(url.startsWith("/history?")) << url.toStdString();
            // The link replaces the whole request, so from, to, by and limit must all come back
            // through it.
            next = QUrlQuery(url.mid(url.indexOf('?') + 1));
            // Stops the test if the links go round in a circle instead of coming to an end.
            ASSERT_LT(pages, 10);
        }
        EXPECT_EQ(expected, minutes + 1) << limit.toStdString();
        EXPECT_EQ(pages, 3); // 1440 + 1440 + 120, or 1000 three times
    }
    // Limits run from 1 to 1440: 0 and 1441 lie just outside, the others are no number or a
    // negative one.
    for (const char *bad : {"0", "1441", "ten", "-5"}) {
        const HistoryAnswer a = AnswerHistoryRequest(folder.path(), "", "", "minute", bad);
        EXPECT_EQ(a.Status, 400) << bad;
        EXPECT_TRUE(a.Body.contains("limit must be")) << a.Body.toStdString();
    }
}

// Months follow --from and --to to the day: a month the span cuts holds only its days in the span
// and is marked so in every format; an end far in the future keeps a true label.
TEST(HistoryMonths, SpanCutsMonthsAtTheDay)
{
    static int argc = 1;
    static char name[] = "historyreport_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    QTemporaryDir dir;
    HistoryStore store(HistoryDatabasePath(dir.path()), true);
    std::vector<HistoryRow> days;
    // Days on both sides of two month borders, so that moving an end of the span by one day
    // changes a month's sum.
    for (const char *day : {"2026-01-30", "2026-01-31", "2026-02-01", "2026-02-28", "2026-03-01"}) {
        HistoryRow r;
        // Noon keeps the row well inside its day, away from the midnights where the spans are cut.
        r.Start = r.Last = *ParseHistoryDate(QString::fromLatin1(day) + " 12:00", false);
        r.Down = 100;
        r.Seconds = 60;
        days.push_back(r);
    }
    ASSERT_TRUE(store.Write(days));

    struct Case {
        const char *from, *to;
        std::vector<std::int64_t> down;           // per month
        // An open end does not make a month partial, and neither does a span that ends on the
        // month's last day, as in the last case. Up to 2026-02-27 February loses the row of the
        // 28th and is marked.
        std::vector<const char *> partial;        // first..last day of each month, "" when whole
    } cases[] = {
        {"2026-01-31", "", {100, 200, 100}, {"2026-01-31..2026-01-31", "", ""}},
        {"", "2026-02-01", {200, 100}, {"", "2026-02-01..2026-02-01"}},
        {"2026-01-31", "2026-02-27", {100, 100}, {"2026-01-31..2026-01-31", "2026-02-01..2026-02-27"}},
        {"2026-01-01", "2026-02-28", {200, 200}, {"", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        HistoryQuery q;
        q.By = HistoryGrain::Month;
        // An empty text leaves this end of the query unset, which means no limit on that side.
        if (*c.from) q.From = ParseHistoryDate(c.from, false);
        if (*c.to) q.To = ParseHistoryDate(c.to, true);
        const auto rows = store.Query(q.From, q.To, q.By);
        // Has to stop the case on a mismatch, since the loop below uses the same index for the
        // rows and the expected lists.
        ASSERT_EQ(rows.size(), c.down.size());
        const QJsonArray json = QJsonDocument::fromJson(HistoryJson(rows, q)).object()["rows"].toArray();
        const QStringList csv = HistoryCsv(rows, q).trimmed().split('\n');
        const QString table = HistoryTable(rows, q);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].Down, c.down[i]);
            const QString label = PeriodText(rows[i].Start, HistoryGrain::Month);
            // An empty text splits into one empty part, so days[1] exists for partial months only
            // and is read nowhere else.
            const QStringList days = QString(c.partial[i]).split("..");
            const bool partial = !QString(c.partial[i]).isEmpty();
            // toBool gives false for a missing key too, so a whole month may leave the mark out.
            EXPECT_EQ(json[int(i)]["partial"].toBool(), partial);
            EXPECT_TRUE(csv[int(i) + 1].endsWith(partial ? "," + days[0] + "," + days[1] : QString(",,")))
                << csv[int(i) + 1].toStdString();
            // Compares both ways: a partial month must have the star after its label and a whole
            // one must not.
            EXPECT_EQ(table.contains(label + "*"), partial) << table.toStdString();
            if (partial) {
                EXPECT_EQ(json[int(i)]["first_day"].toString(), days[0]);
                EXPECT_EQ(json[int(i)]["last_day"].toString(), days[1]);
                EXPECT_TRUE(table.contains(QStringLiteral("%1* only %2 to %3").arg(label, days[0], days[1])))
                    << table.toStdString();
            }
        }
    }

    HistoryQuery far;
    // The end of the last four-digit year falls in year 10000, and the label has to show five
    // digits rather than a cut or empty date.
    far.To = ParseHistoryDate("9999-12-31", true);
    const QJsonObject o = QJsonDocument::fromJson(HistoryJson({}, far)).object();
    EXPECT_EQ(o["to"].toString(), "10000-01-01 00:00");
}

} // namespace
} // namespace tarnwick
