// The update check against a local update server: the reminder file's decisions, the request
// address, the reading of the reply and its errors.
#include "monitor/core/Core.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/update/Stringutils.h"
#include "monitor/update/Timeutils.h"
#include "support/LocalHttpServer.h"
#include "support/TestApp.h"

#include <QFile>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const QDateTime kNow(QDate(2026, 3, 10), QTime(12, 0, 0));
const QByteArray kCheckPath = "/keyaccess/checkupdate.php";

QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void WriteFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

class UpdateCheck : public ::testing::Test {
protected:
    // Before the fixture's members: the server's socket needs the application's event dispatcher.
    static void SetUpTestSuite() { EnsureApplication(); }
    void SetUp() override
    {
        ASSERT_TRUE(server.Listening());
        qputenv("TARNWICK_UPDATE_HOST", server.HostPort().toLatin1());
        check.Locale = QLocale(QLocale::English, QLocale::UnitedStates);
        check.Now = [] { return kNow; };
    }
    void TearDown() override { qunsetenv("TARNWICK_UPDATE_HOST"); }

    QString Reminder() const { return dir.Path("remindin.dat"); }
    void Answer(const QByteArray &raw) { server.Route(kCheckPath, raw); }

    ProgramDirScope dir;
    LocalHttpServer server;
    TBUpdatesCheck check;
};

TEST_F(UpdateCheck, MissingReminderFileBecomesOneAndEveryStartAsks)
{
    Answer(LocalHttpServer::Reply(200, "0"));
    check.CheckForUpdates("Tarnwick", 1.1f);
    EXPECT_EQ(ReadFile(Reminder()), "1\r\n");
    EXPECT_EQ(server.Requests.size(), 1);
    check.CheckForUpdates("Tarnwick", 1.1f);
    EXPECT_EQ(server.Requests.size(), 2);
    EXPECT_EQ(ReadFile(Reminder()), "1\r\n");
}

TEST_F(UpdateCheck, ReminderFileDecidesWhetherToAsk)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const struct {
        const char *name;
        QByteArray content;
        bool asks;
        QByteArray afterwards; // empty: unchanged
    } cases[] = {
        {"never again", "-1\r\n", false, ""},
        {"never again, further lines ignored", "-1\r\nanything\r\n", false, ""},
        {"reminded 432000 - 1 seconds ago", FormatRegionalDateTime(kNow.addSecs(-431999), us).toUtf8() + "\r\n", false, ""},
        {"reminded 432000 seconds ago", FormatRegionalDateTime(kNow.addSecs(-432000), us).toUtf8() + "\r\n", true, ""},
        {"reminder moment in the future", FormatRegionalDateTime(kNow.addDays(2), us).toUtf8() + "\r\n", false, ""},
        {"reminded at midnight, written without a time", "3/8/26\r\n", false, ""},
        {"written in another regional format", "08.03.26 11:00:00\r\n", true, "1\r\n"},
        {"\"1\" is never a date", "1\r\n", true, "1\r\n"},
        {"empty file", "", true, "1\r\n"},
        {"\" -1\" is not \"-1\"", " -1\r\n", true, "1\r\n"},
    };
    Answer(LocalHttpServer::Reply(200, "0"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Reminder(), c.content);
        const qsizetype before = server.Requests.size();
        check.NewVersionFound = 1;
        check.CheckForUpdates("Tarnwick", 1.1f);
        EXPECT_EQ(server.Requests.size() - before, c.asks ? 1 : 0);
        EXPECT_EQ(check.NewVersionFound, 0);
        EXPECT_EQ(ReadFile(Reminder()), c.afterwards.isEmpty() ? c.content : c.afterwards);
    }
}

TEST_F(UpdateCheck, ReminderThatCanNeitherBeReadNorWrittenEndsTheCheckBeforeTheRequest)
{
    SetProgramDirectory(dir.Path("no/such/dir"));
    EXPECT_THROW(check.CheckForUpdates("Tarnwick", 1.1f), std::runtime_error);
    EXPECT_TRUE(server.Requests.isEmpty());
    EXPECT_EQ(check.NewVersionFound, 0);
}

TEST_F(UpdateCheck, RequestAddressCarriesVersionAndProduct)
{
    Answer(LocalHttpServer::Reply(200, "0"));
    check.CheckForUpdates("Tarnwick", 1.1f);
    check.CheckForUpdates("Tarnwick Pro Edition", 1.1f);
    check.Locale = QLocale(QLocale::German);
    check.CheckForUpdates("Tarnwick", 1.1f);
    ASSERT_EQ(server.Requests.size(), 3);
    EXPECT_EQ(server.Requests[0].Method, "GET");
    EXPECT_EQ(server.Requests[0].Target, kCheckPath + "?ver=1.10000002384186&prod=Tarnwick");
    EXPECT_EQ(server.Requests[1].Target, kCheckPath + "?ver=1.10000002384186&prod=Tarnwick%20Pro%20Edition");
    EXPECT_EQ(server.Requests[2].Target, kCheckPath + "?ver=1,10000002384186&prod=Tarnwick");
    EXPECT_EQ(check.ProductName, "Tarnwick");
}

TEST_F(UpdateCheck, RepliesAreReadLineByLine)
{
    const QByteArray newVersion = "1\r\nhttp://127.0.0.1:1/Update.exe\r\n1.2\r\n<html><body>\r\n<p>Faster ticks</p></body></html>\r\n";
    const struct {
        const char *name;
        QByteArray raw;
        int found;
        QString url;
        float version;
        QString description;
    } cases[] = {
        {"no new version", LocalHttpServer::Reply(200, "0"), 0, "", 0, ""},
        {"\"0\" with more lines", LocalHttpServer::Reply(200, "0\r\nhttp://127.0.0.1:1/x.exe\r\nnot a number\r\n"), 0, "", 0, ""},
        {"new version with two lines of HTML", LocalHttpServer::Reply(200, newVersion), 1, "http://127.0.0.1:1/Update.exe",
         1.2f, "<html><body>\r\n<p>Faster ticks</p></body></html>\r\n"},
        {"\"0 \" announces a version", LocalHttpServer::Reply(200, "0 \nhttp://127.0.0.1:1/u.exe\n2\n"), 1,
         "http://127.0.0.1:1/u.exe", 2.0f, ""},
        {"lines ended by CR alone", LocalHttpServer::Reply(200, "1\rhttp://127.0.0.1:1/u.exe\r1.5\r<b>x</b>"), 1,
         "http://127.0.0.1:1/u.exe", 1.5f, "<b>x</b>\r\n"},
        {"body without Content-Length", LocalHttpServer::Reply(200, newVersion, false), 1, "http://127.0.0.1:1/Update.exe",
         1.2f, "<html><body>\r\n<p>Faster ticks</p></body></html>\r\n"},
        {"error status read like any reply", LocalHttpServer::Reply(404, "0\r\n"), 0, "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        check.DownloadUrl.clear();
        check.UpdateDescription.clear();
        check.NewVersion = 0;
        Answer(c.raw);
        check.CheckForUpdates("Tarnwick", 1.1f);
        EXPECT_EQ(check.NewVersionFound, c.found);
        EXPECT_EQ(check.DownloadUrl, c.url);
        EXPECT_EQ(check.NewVersion, c.version);
        EXPECT_EQ(check.UpdateDescription, c.description);
    }
}

TEST_F(UpdateCheck, RedirectIsFollowed)
{
    server.Route("/moved", LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/u.exe\r\n1.2\r\n"));
    Answer(LocalHttpServer::Redirect(server.Url("/moved").toLatin1()));
    check.CheckForUpdates("Tarnwick", 1.1f);
    EXPECT_EQ(check.NewVersionFound, 1);
    ASSERT_EQ(server.Requests.size(), 2);
    EXPECT_EQ(server.Requests[1].Target, "/moved");
}

TEST_F(UpdateCheck, MalformedRepliesAndFailedRequestsAreErrors)
{
    const struct {
        const char *name;
        QByteArray raw;
    } cases[] = {
        {"two lines", LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/u.exe\r\n")},
        {"third line not a number", LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/u.exe\r\nnew!\r\n")},
        {"empty body", LocalHttpServer::Reply(200, "")},
        {"HTTP error page", LocalHttpServer::Reply(500, "<html>\r\n<head><title>Error</title></head>\r\n<body>oops</body>\r\n</html>\r\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.raw);
        check.NewVersionFound = 1;
        EXPECT_THROW(check.CheckForUpdates("Tarnwick", 1.1f), std::runtime_error);
        EXPECT_EQ(check.NewVersionFound, 0);
    }
}

TEST_F(UpdateCheck, DecimalCommaLocaleReadsTheVersionWithAComma)
{
    check.Locale = QLocale(QLocale::German);
    Answer(LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/u.exe\r\n1.2\r\n"));
    EXPECT_THROW(check.CheckForUpdates("Tarnwick", 1.1f), std::runtime_error);
    Answer(LocalHttpServer::Reply(200, "1\r\nhttp://127.0.0.1:1/u.exe\r\n1,2\r\n"));
    check.CheckForUpdates("Tarnwick", 1.1f);
    EXPECT_EQ(check.NewVersion, 1.2f);
}

TEST_F(UpdateCheck, UnreachableOrSilentServerIsAnErrorAndTheWaitIsBounded)
{
    qputenv("TARNWICK_UPDATE_HOST", QByteArray("127.0.0.1:") + QByteArray::number(LocalHttpServer::ClosedPort()));
    try {
        check.CheckForUpdates("Tarnwick", 1.1f);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("Could not reach the update server"), std::string::npos) << e.what();
    }

    qputenv("TARNWICK_UPDATE_HOST", server.HostPort().toLatin1());
    server.Silent(kCheckPath);
    check.Limits.DeadlineMs = 300;
    // The monitor window's timers keep firing while the check waits.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    EXPECT_THROW(check.CheckForUpdates("Tarnwick", 1.1f), std::runtime_error);
    EXPECT_GT(ticks, 2);
    EXPECT_EQ(server.Requests.size(), 1);
    EXPECT_EQ(check.NewVersionFound, 0);
}

// The reply is bounded in size and time: a server sending without end or dripping must neither
// fill memory nor hold the check, and its reply fails like a broken connection.
TEST_F(UpdateCheck, RepliesOverALimitFailLikeANetworkError)
{
    const QByteArray prefix = "1\r\nhttp://127.0.0.1:1/u.exe\r\n1.2\r\n";
    const qint64 cap = check.Limits.MaxBytes;
    const struct {
        const char *name;
        std::function<void(LocalHttpServer &)> serve;
        const char *error; // empty: the reply is read
    } cases[] = {
        {"exactly at the cap",
         [&](LocalHttpServer &s) { s.Route(kCheckPath, LocalHttpServer::Reply(200, prefix + QByteArray(cap - prefix.size(), 'x'))); },
         ""},
        {"one byte over the cap",
         [&](LocalHttpServer &s) { s.Route(kCheckPath, LocalHttpServer::Reply(200, prefix + QByteArray(cap + 1 - prefix.size(), 'x'))); },
         "larger than 16384 bytes"},
        {"over the cap without Content-Length",
         [&](LocalHttpServer &s) { s.Route(kCheckPath, LocalHttpServer::Reply(200, prefix + QByteArray(cap + 1 - prefix.size(), 'x'), false)); },
         "larger than 16384 bytes"},
        {"without end", [&](LocalHttpServer &s) { s.Endless(kCheckPath, LocalHttpServer::Head() + prefix); }, "larger than 16384 bytes"},
        {"announced too large", [&](LocalHttpServer &s) { s.Route(kCheckPath, LocalHttpServer::Head(200, 1LL << 40) + "0\r\n"); },
         "larger than 16384 bytes"},
        {"dripping, never silent for long", [&](LocalHttpServer &s) { s.Drip(kCheckPath, LocalHttpServer::Head(), prefix, 100); },
         "no complete reply within 1.5 seconds"},
    };
    check.Limits.DeadlineMs = 1500;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpServer own;
        ASSERT_TRUE(own.Listening());
        c.serve(own);
        qputenv("TARNWICK_UPDATE_HOST", own.HostPort().toLatin1());
        check.NewVersionFound = 1;
        std::string error;
        try {
            check.CheckForUpdates("Tarnwick", 1.1f);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        if (*c.error == '\0') {
            EXPECT_EQ(error, "");
            EXPECT_EQ(check.NewVersionFound, 1);
            EXPECT_EQ(check.UpdateDescription.size(), cap - prefix.size() + 2);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(check.NewVersionFound, 0);
        }
    }
}

// The text and time helpers the check is built on.
TEST(UpdateHelpers, ReplaceAllGoesThroughTheMarker)
{
    const struct {
        QString text, search, replacement, expected;
    } cases[] = {
        {"Tarnwick Pro Edition", " ", "%20", "Tarnwick%20Pro%20Edition"},
        {"a b", " ", "  ", "a  b"},              // replacement holding the search text: no endless loop
        {"x$~$y z", " ", "_", "x_y_z"},          // a marker already in the text is replaced too
        {"aaa", "aa", "b", "ba"},
        {"", " ", "%20", ""},
        {"abc", "", "x", "abc"},
    };
    for (const auto &c : cases) EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.expected) << c.text.toStdString();
}

TEST(UpdateHelpers, EpochSecondsCountFromThreeOClockOnNewYearsDay1970)
{
    EXPECT_EQ(EpochSeconds(DateTimeValueOf(QDateTime(QDate(1970, 1, 1), QTime(3, 0)))), 0);
    EXPECT_EQ(EpochSeconds(DateTimeValueOf(QDateTime(QDate(1970, 1, 1), QTime(0, 0)))), 10800); // without sign
    EXPECT_EQ(EpochSeconds(DateTimeValueOf(QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0)))),
              QDateTime(QDate(1970, 1, 1), QTime(3, 0), Qt::UTC).secsTo(QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC)));
    // Whole seconds survive the day fraction: exactly five days are 432000, never 431999.
    for (int s = 0; s < 86400; s += 997) {
        const QDateTime t(QDate(2031, 7, 4), QTime(0, 0).addSecs(s));
        EXPECT_EQ(EpochSeconds(DateTimeValueOf(t.addSecs(432000))) - EpochSeconds(DateTimeValueOf(t)), 432000);
    }
}

TEST(UpdateHelpers, RegionalDateTimeReadsBackWhatItWrites)
{
    EnsureApplication();
    const QLocale locales[] = {QLocale(QLocale::English, QLocale::UnitedStates), QLocale(QLocale::German),
                               QLocale(QLocale::English, QLocale::UnitedKingdom), QLocale::c()};
    const QDateTime moments[] = {QDateTime(QDate(2026, 3, 10), QTime(12, 34, 56)), QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59)),
                                 QDateTime(QDate(2026, 1, 2), QTime(0, 0))};
    for (const QLocale &l : locales)
        for (const QDateTime &m : moments) {
            const QString text = FormatRegionalDateTime(m, l);
            EXPECT_EQ(ParseRegionalDateTime(text, l, 2026), m) << l.name().toStdString() << " " << text.toStdString();
        }
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(FormatRegionalDateTime(QDateTime(QDate(2026, 3, 10), QTime(0, 0)), us), "3/10/26");
    EXPECT_EQ(FormatRegionalDateTime(QDateTime(QDate(2026, 3, 10), QTime(13, 5, 7)), QLocale(QLocale::German)), "10.03.26 13:05:07");
    // A time alone needs hours and minutes and lies on day 0.
    EXPECT_EQ(ParseRegionalDateTime("13:05", QLocale(QLocale::German), 2026), QDateTime(QDate(1899, 12, 30), QTime(13, 5)));
    EXPECT_FALSE(ParseRegionalDateTime("13", QLocale(QLocale::German), 2026));
    EXPECT_FALSE(ParseRegionalDateTime("1", us, 2026));
    EXPECT_FALSE(ParseRegionalDateTime("10.03.26 13:05:07", us, 2026));
}

} // namespace
