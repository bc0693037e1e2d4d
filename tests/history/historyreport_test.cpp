// The history as text: the dates the command and the service take, and the service's answer for
// every kind of request.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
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

} // namespace
} // namespace tarnwick
