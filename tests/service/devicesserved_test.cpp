// The devices as the terminal program serves them, end to end: a usage history with devices
// written here, the program serving it while it replays a capture, GET /devices answering what
// `tarnwick devices --format json` prints for the same span, and POST /devices/name writing the
// name beside the level the program saves into the same file.
#include "monitor/devices/DeviceStore.h"
#include "monitor/devices/DevicesCommand.h"
#include "monitor/history/HistoryStore.h"
#include "support/DownloadCapture.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>


#include <chrono>

namespace tarnwick {
namespace {

const char *const kLaptop = "02:11:22:33:44:01";
const char *const kPhone = "02:11:22:33:44:02";

std::int64_t Minute(const char *text)
{
    return *ParseDevicesDate(QString::fromLatin1(text), false);
}

// Two days: the laptop in the morning of each, the phone in the evening of the first, and the
// household's totals a little above the devices' sums (the gateway's own traffic).
void WriteHistory(const QString &db)
{
    std::vector<HistoryRow> totals;
    std::vector<DeviceMinute> devices;
    const auto add = [&](const char *at, const char *mac, std::int64_t down, std::int64_t up) {
        HistoryRow r;
        r.Start = Minute(at);
        r.Down = down + 1000;
        r.Up = up + 100;
        r.Seconds = 60;
        r.Minutes = 1;
        r.Last = r.Start;
        totals.push_back(r);
        devices.push_back({QString::fromLatin1(mac), r.Start, down, up});
    };
    add("2025-12-15 08:10", kLaptop, 5000000, 300000);
    add("2025-12-15 09:30", kLaptop, 2000000, 100000);
    add("2025-12-15 20:05", kPhone, 9000000, 50000);
    add("2025-12-16 08:45", kLaptop, 700000, 20000);
    HistoryStore history(db, true);
    ASSERT_TRUE(history.Ok()) << history.Error().toStdString();
    ASSERT_TRUE(history.Write(totals)) << history.Error().toStdString();
    DeviceStore store(db, true);
    ASSERT_TRUE(store.Ok()) << store.Error().toStdString();
    const std::vector<DeviceSeen> seen = {
        {QString::fromLatin1(kLaptop), Minute("2025-12-15 08:10"), Minute("2025-12-16 08:45"),
         {QStringLiteral("192.168.0.10"), QStringLiteral("2001:db8::1:1")}},
        {QString::fromLatin1(kPhone), Minute("2025-12-15 20:05"), Minute("2025-12-15 20:05"), {QStringLiteral("192.168.0.11")}}};
    ASSERT_TRUE(store.Write(devices, seen)) << store.Error().toStdString();
}

// A capture long enough to ask everything while it is replayed.
void WriteCapture(const QString &path, int seconds)
{
    test::WriteDownloadCapture(path, seconds, 2, 1000);
}

class DevicesServed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "devicesserved_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QByteArray Command(const QStringList &args)
    {
        QProcess p;
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                QStringList{QStringLiteral("devices"), QStringLiteral("--settings"), dir.path(), QStringLiteral("--format"),
                            QStringLiteral("json")} +
                    args);
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return p.readAllStandardOutput();
    }
    QTemporaryDir dir;
};

TEST_F(DevicesServed, TheEndpointAnswersWhatTheCommandPrintsAndANameIsWritten)
{
    WriteHistory(dir.filePath(QStringLiteral("tarnwick-history.db")));
    {
        QFile leases(dir.filePath(QStringLiteral("dnsmasq.leases")));
        ASSERT_TRUE(leases.open(QIODevice::WriteOnly));
        leases.write("1765800000 02:11:22:33:44:02 192.168.0.11 phone-of-ann *\n");
        QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // No reverse DNS: nothing is asked of the network about these addresses.
        ini.write(QStringLiteral("[System]\nuse192=1\nlastshut=-1\n[Devices]\ndnsmasqleases=%1\nreversedns=0\noui=%2\n")
                      .arg(leases.fileName(), dir.filePath(QStringLiteral("no-oui.txt")))
                      .toUtf8());
    }
    const QString capture = dir.filePath(QStringLiteral("house.pcap"));
    WriteCapture(capture, 40);
    QProcess p;
    p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
            {"--headless", "--settings", dir.path(), "--replay", capture, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(p.waitForStarted());
    QByteArray err;
    QRegularExpressionMatch m;
    const QRegularExpression serving(QStringLiteral("serving on http://127\\.0\\.0\\.1:(\\d+)/"));
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !m.hasMatch() && std::chrono::steady_clock::now() < end;) {
        p.waitForReadyRead(200);
        err += p.readAllStandardError();
        m = serving.match(QString::fromUtf8(err));
    }
    ASSERT_TRUE(m.hasMatch()) << err.toStdString();
    const auto port = static_cast<std::uint16_t>(m.captured(1).toUInt());

    // Spans of days and of hours (the program's own run adds minutes of today meanwhile).
    struct Span {
        const char *query;
        QStringList args;
    };
    const Span spans[] = {
        {"?from=2025-12-15&to=2025-12-16", {"--from", "2025-12-15", "--to", "2025-12-16"}},
        {"?from=2025-12-15&to=2025-12-15", {"--from", "2025-12-15", "--to", "2025-12-15"}},
        {"?from=2025-12-15%2009:00&to=2025-12-16T09:00", {"--from", "2025-12-15 09:00", "--to", "2025-12-16T09:00"}},
        {"?to=2025-12-15&from=", {"--to", "2025-12-15"}},
    };
    for (const Span &s : spans) {
        SCOPED_TRACE(s.query);
        const test::HttpAnswer a = test::Request(port, "GET", QByteArray("/devices") + s.query);
        EXPECT_EQ(a.Status, 200) << a.Body.toStdString();
        EXPECT_TRUE(a.Headers.contains("Content-Type: application/json"));
        EXPECT_EQ(a.Body.toStdString(), Command(s.args).toStdString());
    }
    const QJsonObject day = QJsonDocument::fromJson(test::Request(port, "GET", "/devices?from=2025-12-15&to=2025-12-15").Body).object();
    const QJsonArray list = day.value("devices").toArray();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toObject().value("name").toString(), QStringLiteral("phone-of-ann")); // 9.05 MB before 7.4 MB
    EXPECT_EQ(list[1].toObject().value("name").toString(), QString::fromLatin1(kLaptop));
    EXPECT_EQ(day.value("unattributed").toObject().value("downloaded_bytes").toDouble(), 3000.0);

    const test::HttpAnswer bad = test::Request(port, "GET", "/devices?from=2025-13-01");
    EXPECT_EQ(bad.Status, 400);
    EXPECT_EQ(QJsonDocument::fromJson(bad.Body).object().value("error").toString(),
              QStringLiteral("bad date \"2025-13-01\" for from (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")"));

    // The page's request: the name is written, and the next answer has it.
    const QByteArray body = QByteArray(R"({"mac":")") + kLaptop + R"(","name":"Ann's laptop"})";
    test::RawConnection c(port);
    ASSERT_TRUE(c.Send("POST /devices/name HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                       "\r\nOrigin: http://127.0.0.1:" + QByteArray::number(port) +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
                       "\r\n\r\n" + body));
    EXPECT_EQ(test::ParseAnswer(c.ReadAll()).Status, 204);
    const QJsonObject named = QJsonDocument::fromJson(test::Request(port, "GET", "/devices?from=2025-12-15&to=2025-12-15").Body).object();
    EXPECT_EQ(named.value("devices").toArray()[1].toObject().value("name").toString(), QStringLiteral("Ann's laptop"));

    p.terminate();
    ASSERT_TRUE(p.waitForFinished(30000));
    QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray saved = ini.readAll();
    // Both writers' keys: the name, and the level the program saved at its stop.
    EXPECT_TRUE(saved.contains("02:11:22:33:44:01=Ann's laptop")) << saved.toStdString();
    EXPECT_TRUE(saved.contains("fapbytes=")) << saved.toStdString();
}

// The refusals the endpoint and the command share, before and without a history.
TEST_F(DevicesServed, RefusalsSayWhy)
{
    struct Case {
        const char *from, *to;
        int status;
        const char *error;
    };
    const Case cases[] = {
        {nullptr, nullptr, 404, "does not exist"},
        {"2025-12-16", "2025-12-15", 400, "to must come after from"},
        {"2025-12-15 24:00", nullptr, 400, "bad date \"2025-12-15 24:00\" for from"},
        {nullptr, "yesterday", 400, "bad date \"yesterday\" for to"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const DevicesAnswer a = AnswerDevicesRequest(dir.path(), dir.path(), c.from ? QString::fromLatin1(c.from) : QString(),
                                                     c.to ? QString::fromLatin1(c.to) : QString(), std::chrono::milliseconds(0));
        EXPECT_EQ(a.Status, c.status);
        EXPECT_TRUE(a.Error.contains(QString::fromLatin1(c.error))) << a.Error.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(a.Body).object().value("error").toString(), a.Error);
    }
}

} // namespace
} // namespace tarnwick
