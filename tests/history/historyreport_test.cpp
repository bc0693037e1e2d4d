// The history as text: the dates the command and the service take, and the service's answer for
// every kind of request.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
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
    const std::int64_t dec16 = *ParseHistoryDate("2026-12-16", false);
    EXPECT_EQ(MinuteText(dec16), "2026-12-16 00:00");
    struct Case {
        const char *text;
        bool endOfDay;
        std::optional<std::int64_t> minute;
    };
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
    };
    for (const Case &c : cases) EXPECT_EQ(ParseHistoryDate(c.text, c.endOfDay), c.minute) << c.text;
}

TEST(HistoryAnswerTest, StatusAndBodyForEveryKindOfRequest)
{
    static int argc = 1;
    static char name[] = "historyreport_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    QTemporaryDir withHistory, without, damaged;
    const std::int64_t noon = *ParseHistoryDate("2026-12-16 12:00", false);
    {
        HistoryStore store(HistoryDatabasePath(withHistory.path()), true);
        HistoryRow a, b;
        a.Start = a.Last = noon;
        a.Down = 1000;
        a.Seconds = 60;
        b = a;
        b.Start = b.Last = noon + 1440;
        b.Down = 30;
        ASSERT_TRUE(store.Write({a, b}));
    }
    QFile junk(HistoryDatabasePath(damaged.path()));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, '\x5a'));
    junk.close();

    struct Case {
        QString folder, from, to, by;
        int status;
        const char *contains;
    };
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
        EXPECT_FALSE(QJsonDocument::fromJson(a.Body).isNull()) << a.Body.toStdString();
    }

    const QJsonObject all = QJsonDocument::fromJson(AnswerHistoryRequest(withHistory.path(), "", "", "").Body).object();
    EXPECT_EQ(all["rows"].toArray().size(), 2);
    EXPECT_EQ(all["total"]["down"].toDouble(), 1030);
    const QJsonObject oneDay =
        QJsonDocument::fromJson(AnswerHistoryRequest(withHistory.path(), "2026-12-16", "2026-12-16", "minute").Body).object();
    EXPECT_EQ(oneDay["rows"].toArray().size(), 1);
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
    const int minutes = 3000;
    {
        HistoryStore store(HistoryDatabasePath(folder.path()), true);
        std::vector<HistoryRow> rows;
        for (int i = 0; i < minutes; ++i) {
            HistoryRow r;
            r.Start = r.Last = first + i;
            r.Down = i + 1;
            r.Seconds = 60;
            rows.push_back(r);
        }
        ASSERT_TRUE(store.Write(rows));
    }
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
            if (!o.contains("next")) break;
            const QString url = o["next"].toString();
            ASSERT_TRUE(url.startsWith("/history?")) << url.toStdString();
            next = QUrlQuery(url.mid(url.indexOf('?') + 1));
            ASSERT_LT(pages, 10);
        }
        EXPECT_EQ(expected, minutes + 1) << limit.toStdString();
        EXPECT_EQ(pages, 3); // 1440 + 1440 + 120, or 1000 three times
    }
    for (const char *bad : {"0", "1441", "ten", "-5"}) {
        const HistoryAnswer a = AnswerHistoryRequest(folder.path(), "", "", "minute", bad);
        EXPECT_EQ(a.Status, 400) << bad;
        EXPECT_TRUE(a.Body.contains("limit must be")) << a.Body.toStdString();
    }
}

} // namespace
} // namespace tarnwick
