// The household's devices as the service serves them: the devices event on /events, the device
// counters of /metrics (escaped labels, the bound on how many), the one request that changes
// something (POST /devices/name and its rules against another site's page), and the token rule
// over all of it.
#include "monitor/devices/DeviceNames.h"
#include "monitor/service/DevicesServing.h"
#include "monitor/service/HttpService.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace tarnwick {
namespace {

using test::HttpAnswer;
using test::RawConnection;
using test::Request;

// The tests check the builders of the devices event and the metrics text directly, then
// HttpService over real loopback connections. Device and Household make up devices whose figures
// follow from two numbers, so expected values can be worked out by hand. A service gets its token,
// endpoints and limits first, is then started on a port the system picks, and only after that is
// given updates through Publish and PublishDevices. Names sent by POST pass through
// AnswerDeviceNameRequest to SetDeviceName and end in tarnwick.ini in a temporary folder, where
// the tests look for them. RawConnection is used where the exact bytes, their timing or an open
// stream matter.
const ServiceIdentity kId{QStringLiteral("1.11"), QStringLiteral("br0")};

// All byte counts derive from rate and run, by integer division where they shrink. With rate 40000
// and run 10000: UpRate 4000, RunUp 2500, DayDown 30000, DayUp 10000. Since the day's and the
// run's downloads differ, a mix-up of the two shows.
LiveDevice Device(const QString &key, const QString &name, std::int64_t rate, std::int64_t run)
{
    LiveDevice d;
    d.Key = key;
    if (key.count(QLatin1Char(':')) == 5) d.Mac = key;
    d.Name = name;
    d.Addresses = {QStringLiteral("192.168.0.10"), QStringLiteral("2001:db8::1:1")};
    d.DownRate = rate;
    d.UpRate = rate / 10;
    d.RunDown = run;
    d.RunUp = run / 4;
    d.DayDown = run * 3;
    d.DayUp = run;
    return d;
}

// Rates fall and totals rise with the index. Of five devices, number 0 has rate 5000 and total
// 10000, number 4 has rate 1000 and total 50000. Ranking by rate and ranking by total thus pick
// opposite ends, and a test can tell which was used.
LiveDevices Household(int count)
{
    LiveDevices h;
    h.UnixTime = 1767532800.5; // 2026-01-04 13:20:00.500 UTC
    h.Interval = 5;
    // The last part of the key is the index as two hex digits, so device 30 ends in 1e.
    for (int i = 0; i < count; ++i)
        h.Devices.push_back(Device(QStringLiteral("02:11:22:33:44:%1").arg(i, 2, 16, QLatin1Char('0')),
                                   QStringLiteral("Device %1").arg(i), 1000 * (count - i), 10000 * (i + 1)));
    return h;
}

// Port 0 lets the system choose a free port, so tests running side by side do not collide; callers
// ask Port() for it. The check is EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::unique_ptr<HttpService> Started(const QString &token = {})
{
    auto s = std::make_unique<HttpService>(kId);
    s->SetToken(token);
    QString error;
    EXPECT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
    return s;
}

// The data lines of the events of one kind that have fully arrived on a stream.
std::vector<QByteArray> EventsOf(const QByteArray &raw, const QByteArray &kind)
{
    std::vector<QByteArray> out;
    const QByteArray start = "event: " + kind + "\ndata: ";
    for (qsizetype at = raw.indexOf(start); at >= 0; at = raw.indexOf(start, at + 1)) {
        const qsizetype end = raw.indexOf("\n\n", at);
        // An event counts once its closing blank line is there. If that is missing here, no later
        // event can be complete either.
        if (end < 0) break;
        out.push_back(raw.mid(at + start.size(), end - at - start.size()));
    }
    return out;
}

TEST(DevicesService, TheEventCarriesTheBusiestDevicesInOneLine)
{
    // With the printer added there are 41 devices and the event keeps 32. The printer comes first
    // at rate 1000000, then device 0 at 40000, so the last entry, index 31, is device 30 with key
    // ending in 1e.
    LiveDevices h = Household(40);
    LiveDevice byAddress = Device(QStringLiteral("192.168.0.77"), QStringLiteral("printer \"a\"\nb"), 1000000, 5);
    byAddress.Addresses = {QStringLiteral("192.168.0.77")};
    h.Devices.push_back(byAddress); // the busiest, though listed last
    const QJsonObject o = QJsonDocument::fromJson(DevicesEventJson(h)).object();
    // The printer's name contains a line break. It must stay escaped inside the JSON, because a
    // raw one would end the data line of the event stream.
    EXPECT_FALSE(DevicesEventJson(h).contains('\n'));
    EXPECT_EQ(o.value("time").toString(), QStringLiteral("2026-01-04T13:20:00.500Z"));
    EXPECT_EQ(o.value("interval_seconds").toDouble(), 5.0);
    const QJsonArray list = o.value("devices").toArray();
    ASSERT_EQ(list.size(), 32);
    const QJsonObject first = list[0].toObject();
    EXPECT_EQ(first.value("key").toString(), QStringLiteral("192.168.0.77"));
    // A device known only by its address has a null mac, not an empty string.
    EXPECT_TRUE(first.value("mac").isNull());
    EXPECT_EQ(first.value("name").toString(), QStringLiteral("printer \"a\"\nb"));
    const QJsonObject second = list[1].toObject();
    EXPECT_EQ(second.value("mac").toString(), QStringLiteral("02:11:22:33:44:00"));
    EXPECT_EQ(second.value("addresses").toArray(), (QJsonArray{QStringLiteral("192.168.0.10"), QStringLiteral("2001:db8::1:1")}));
    EXPECT_EQ(second.value("download_bytes_per_second").toDouble(), 40000.0);
    EXPECT_EQ(second.value("upload_bytes_per_second").toDouble(), 4000.0);
    // Today's count is the day's figure, 3 x 10000, not the 10000 since the start.
    EXPECT_EQ(second.value("downloaded_bytes_today").toDouble(), 30000.0);
    EXPECT_EQ(second.value("uploaded_bytes_today").toDouble(), 10000.0);
    EXPECT_EQ(list[31].toObject().value("key").toString(), QStringLiteral("02:11:22:33:44:1e"));
}

// Each update reaches every stream as one devices event; a stream opened later gets the newest
// at once, and one that fell behind gets the newest only.
TEST(DevicesService, StreamsTheNewestDevicesEvent)
{
    auto s = Started();
    s->Publish(TickResult{});
    RawConnection early(s->Port());
    ASSERT_TRUE(early.Send("GET /events HTTP/1.0\r\n\r\n"));
    // Seeing the status event shows that the stream is established. Publishing before that would
    // test the late case instead of this one.
    early.ReadUntil([](const QByteArray &got) { return got.contains("event: status"); });
    LiveDevices h = Household(2);
    s->PublishDevices(h);
    h.Devices[0].Name = QStringLiteral("Renamed");
    // The second update follows at once, so the stream may carry both or just this one. Only the
    // last event is therefore compared.
    s->PublishDevices(h);
    const QByteArray want = DevicesEventJson(h);
    const QByteArray got = early.ReadUntil([&](const QByteArray &all) { return all.contains(want); });
    ASSERT_FALSE(EventsOf(got, "devices").empty());
    EXPECT_EQ(EventsOf(got, "devices").back(), want);

    RawConnection late(s->Port());
    ASSERT_TRUE(late.Send("GET /events HTTP/1.0\r\n\r\n"));
    // Reading stops once the status event shows up, so the devices event must have arrived in full
    // by then. Exactly one is expected: the update that was replaced is not sent again.
    const QByteArray first = late.ReadUntil([](const QByteArray &all) { return all.contains("event: status"); });
    EXPECT_EQ(EventsOf(first, "devices"), std::vector<QByteArray>{want});
}

// Two counters per device, labelled with its key, MAC and name escaped as the exposition wants,
// for the devices with the most bytes since the start only; none without devices.
TEST(DevicesService, MetricsHaveEscapedLabelsAndABound)
{
    // The totals are 10000 to 50000 in steps of 10000, plus 35000 for the unattributed rest. A
    // bound of 3 keeps 50000, 40000 and 35000, and drops device 2 with its 30000. Ranking by rate
    // would have kept device 2 and lost the laptop.
    LiveDevices h = Household(5);
    h.Devices[4].Name = QStringLiteral("Ann's \"big\" \\ laptop\nsecond line");
    LiveDevice rest = Device(QStringLiteral("unattributed"), QStringLiteral("unattributed"), 0, 35000);
    h.Devices.push_back(rest);
    const QByteArray text = DeviceMetricsText(h, 3); // the laptop, device 3 and the unattributed rest
    // The line break before the name and the brace after it limit the count to sample lines,
    // leaving out the HELP and TYPE comments.
    EXPECT_EQ(text.count("\ntarnwick_device_downloaded_bytes_total{"), 3);
    EXPECT_EQ(text.count("\ntarnwick_device_uploaded_bytes_total{"), 3);
    EXPECT_FALSE(text.contains("02:11:22:33:44:02"));
    // Inside a label the quote and the backslash gain a backslash, and the line break becomes \n,
    // or else the sample would break into two lines. The value is 10000 x 5.
    EXPECT_TRUE(text.contains("tarnwick_device_downloaded_bytes_total{device=\"02:11:22:33:44:04\",mac=\"02:11:22:33:44:04\","
                              "name=\"Ann's \\\"big\\\" \\\\ laptop\\nsecond line\"} 50000\n"))
        << text.toStdString();
    // 35000 / 4 gives 8750.
    EXPECT_TRUE(text.contains("tarnwick_device_uploaded_bytes_total{device=\"unattributed\",mac=\"\",name=\"unattributed\"} 8750\n"));
    EXPECT_TRUE(text.contains("# TYPE tarnwick_device_uploaded_bytes_total counter\n"));
    // Without samples even the TYPE lines are left out, so the text is wholly empty.
    EXPECT_TRUE(DeviceMetricsText(h, 0).isEmpty());
    EXPECT_TRUE(DeviceMetricsText(LiveDevices{}, 20).isEmpty());

    auto s = std::make_unique<HttpService>(kId);
    s->SetDeviceMetrics(3);
    QString error;
    ASSERT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error));
    s->Publish(TickResult{});
    // A published tick alone brings no device counters; they appear with the first devices update.
    EXPECT_FALSE(Request(s->Port(), "GET", "/metrics").Body.contains("tarnwick_device_"));
    s->PublishDevices(h);
    const QByteArray body = Request(s->Port(), "GET", "/metrics").Body;
    EXPECT_EQ(body.count("\ntarnwick_device_downloaded_bytes_total{"), 3);
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    // Skipping leaves the test function, so this optional check stands after all the others. They
    // have run by then, with or without promtool.
    if (promtool.isEmpty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh --test)";
    QProcess p;
    p.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(p.waitForStarted());
    p.write(body);
    // promtool reads standard input to its end; unless the channel is closed it would go on
    // waiting.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString() << p.readAllStandardError().toStdString();
}

// POST /devices/name as the program adds it, writing the name into tarnwick.ini of a folder of
// the test's.
class NamePost : public ::testing::Test {
protected:
    // The file starts with a section of its own, so that each test can see whether writing a name
    // leaves other settings alone.
    void SetUp() override
    {
        QFile ini(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nfapbytes=1234\n");
    }
    std::unique_ptr<HttpService> Serve(const QString &token)
    {
        auto s = std::make_unique<HttpService>(kId);
        s->SetToken(token);
        const QString folder = dir.path();
        // The handler stays in the service that is returned, so it holds its own copy of the
        // folder's path instead of a reference to the local variable.
        s->AddPostEndpoint(QStringLiteral("/devices/name"), [folder](const ServiceRequest &q) {
            return AnswerDeviceNameRequest(q.Body, [&folder](const QString &mac, const QString &name, QString &error) {
                return SetDeviceName(folder, mac, name, error);
            });
        });
        QString error;
        EXPECT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
        return s;
    }
    // The file is read anew on each call. If it cannot be opened the result is empty, which the
    // check for the [System] lines then catches.
    QByteArray Ini() const
    {
        QFile f(dir.filePath(QStringLiteral("tarnwick.ini")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir dir;
};

// A request as a browser or a program sends it: `headers` may hold %PORT% for the service's port.
HttpAnswer Post(std::uint16_t port, const QByteArray &method, QByteArray headers, const QByteArray &body, bool length = true)
{
    RawConnection c(port);
    // The port is known only once the service runs, long after the table of cases was built, hence
    // the placeholder.
    headers.replace("%PORT%", QByteArray::number(port));
    // Connection: close has the service end the connection after its answer, which marks the end
    // for ReadAll.
    QByteArray head = method + " /devices/name HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\nConnection: close\r\n" + headers;
    if (length) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    c.Send(head + "\r\n" + body);
    return test::ParseAnswer(c.ReadAll());
}

// One row of the table: the request to send, the status it must get and its effect on the file.
// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct PostCase {
    const char *name;
    QByteArray method, headers, body;
    int status;
    const char *written; // the line tarnwick.ini holds afterwards in [Devices]; nullptr: none
    // False leaves out the Content-Length header, which is not the same as a length of 0.
    bool length = true;
};

// Each row runs with a fixture of its own, so a name written by one case cannot show up in the
// file of the next.
class NamePosts : public NamePost, public ::testing::WithParamInterface<PostCase> {};

// The right token is part of this, so a row built on it passes the token check and is refused for
// the reason its name gives.
const QByteArray kJson = "Content-Type: application/json\r\nAuthorization: Bearer s3cret\r\n";
// The MAC is written with dashes and capitals on purpose; the file must hold it as
// 02:11:22:33:44:aa.
const QByteArray kGood = R"({"mac":"02-11-22-33-44-AA","name":"Living room TV"})";

TEST_P(NamePosts, FollowTheRules)
{
    const PostCase &c = GetParam();
    auto s = Serve(QStringLiteral("s3cret"));
    const HttpAnswer a = Post(s->Port(), c.method, c.headers, c.body, c.length);
    EXPECT_EQ(a.Status, c.status) << a.Body.toStdString();
    // A refusal of the body's content must explain itself, since the page can show that text.
    if (c.status == 400) {
        EXPECT_FALSE(QJsonDocument::fromJson(a.Body).object().value("error").toString().isEmpty()) << a.Body.toStdString();
    }
    if (c.status == 405) {
        EXPECT_TRUE(a.Headers.contains("Allow: POST"));
    }
    // A written name must stand directly under the section header. For refused requests not even
    // the empty section may appear.
    if (c.written) {
        EXPECT_TRUE(Ini().contains(QByteArray("[Devices]\n") + c.written)) << Ini().toStdString();
    } else {
        EXPECT_FALSE(Ini().contains("[Devices]")) << Ini().toStdString();
    }
    // This holds for accepted and refused requests alike: the existing section stays at the top,
    // unchanged.
    EXPECT_TRUE(Ini().startsWith("[System]\nfapbytes=1234\n"));
}

// An Origin must match scheme, host and port; a request without one passes. NameTooLong has 65
// characters and gets 400 for its content, while the 4000 spaces of TooLarge are refused for size
// with 413. In TwoLines the raw string leaves \n to the JSON parser, which turns it into a real
// line break that could forge a section in the file. EmptyBody sends a length of 0 and fails as
// JSON with 400, whereas NoLength and Chunked state no length and get 411. Get and Put carry a
// valid token and still get 405.
INSTANTIATE_TEST_SUITE_P(
    Service, NamePosts,
    ::testing::Values(
        PostCase{"Good", "POST", kJson, kGood, 204, "02:11:22:33:44:aa=Living room TV"},
        PostCase{"SameOrigin", "POST", kJson + "Origin: http://127.0.0.1:%PORT%\r\n", kGood, 204, "02:11:22:33:44:aa=Living room TV"},
        PostCase{"WithCharset", "POST", "Content-Type: Application/JSON; charset=utf-8\r\nAuthorization: Bearer s3cret\r\n",
                 R"({"mac":"02:11:22:33:44:aa","name":"Küche"})", 204, "02:11:22:33:44:aa=Küche"},
        PostCase{"ForeignOrigin", "POST", kJson + "Origin: http://evil.example\r\n", kGood, 403, nullptr},
        PostCase{"OriginOfAnotherPort", "POST", kJson + "Origin: http://127.0.0.1:1\r\n", kGood, 403, nullptr},
        PostCase{"OriginOfAnotherScheme", "POST", kJson + "Origin: https://127.0.0.1:%PORT%\r\n", kGood, 403, nullptr},
        PostCase{"OpaqueOrigin", "POST", kJson + "Origin: null\r\n", kGood, 403, nullptr},
        PostCase{"FormContent", "POST", "Content-Type: application/x-www-form-urlencoded\r\nAuthorization: Bearer s3cret\r\n",
                 kGood, 415, nullptr},
        PostCase{"PlainText", "POST", "Content-Type: text/plain\r\nAuthorization: Bearer s3cret\r\n", kGood, 415, nullptr},
        PostCase{"NoContentType", "POST", "Authorization: Bearer s3cret\r\n", kGood, 415, nullptr},
        PostCase{"NoToken", "POST", "Content-Type: application/json\r\n", kGood, 401, nullptr},
        PostCase{"WrongToken", "POST", "Content-Type: application/json\r\nAuthorization: Bearer s3cre7\r\n", kGood, 401, nullptr},
        PostCase{"BadJson", "POST", kJson, R"({"mac":"02:11:22:33:44:aa","name":)", 400, nullptr},
        PostCase{"NotAnObject", "POST", kJson, R"(["02:11:22:33:44:aa","TV"])", 400, nullptr},
        PostCase{"NameMissing", "POST", kJson, R"({"mac":"02:11:22:33:44:aa"})", 400, nullptr},
        PostCase{"NotAMac", "POST", kJson, R"({"mac":"192.168.0.10","name":"TV"})", 400, nullptr},
        PostCase{"NameTooLong", "POST", kJson, "{\"mac\":\"02:11:22:33:44:aa\",\"name\":\"" + QByteArray(65, 'n') + "\"}", 400, nullptr},
        PostCase{"TwoLines", "POST", kJson, R"({"mac":"02:11:22:33:44:aa","name":"TV\n[System]"})", 400, nullptr},
        PostCase{"EmptyBody", "POST", kJson, "", 400, nullptr},
        PostCase{"TooLarge", "POST", kJson, "{\"mac\":\"02:11:22:33:44:aa\",\"name\":\"" + QByteArray(4000, ' ') + "\"}", 413, nullptr},
        PostCase{"NoLength", "POST", kJson, "", 411, nullptr, false},
        PostCase{"Chunked", "POST", kJson + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 411, nullptr, false},
        PostCase{"Get", "GET", "Authorization: Bearer s3cret\r\n", "", 405, nullptr, false},
        PostCase{"Put", "PUT", kJson, kGood, 405, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A body that comes in pieces is read whole; an empty name takes the name away again; the
// connection of a good request stays open for the next.
TEST_F(NamePost, ABodyInPiecesAndTheNameTakenBack)
{
    auto s = Serve(QString());
    RawConnection c(s->Port());
    // The length announces the whole body but only its first 10 bytes are sent, so the service has
    // to wait for the rest. No Connection: close is sent, as the second request needs the same
    // connection.
    ASSERT_TRUE(c.Send("POST /devices/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(kGood.size()) + "\r\n\r\n" + kGood.left(10)));
    // Reading between the two sends keeps the pieces apart, so they do not simply arrive together.
    c.ReadAll(300);
    ASSERT_TRUE(c.Send(kGood.mid(10)));
    // A 204 has no body, so the blank line after the headers ends the answer.
    EXPECT_TRUE(c.ReadUntil([](const QByteArray &got) { return got.contains("\r\n\r\n"); }).startsWith("HTTP/1.1 204"));
    EXPECT_TRUE(Ini().contains("[Devices]\n02:11:22:33:44:aa=Living room TV"));
    // The MAC is now spelled with colons where the first request used dashes. Both must lead to
    // the same entry, or the name would not be removed.
    const QByteArray back = R"({"mac":"02:11:22:33:44:AA","name":""})";
    ASSERT_TRUE(c.Send("POST /devices/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(back.size()) + "\r\n\r\n" + back));
    // The text read so far still includes the first answer, so two of them mean that one
    // connection served both requests.
    EXPECT_EQ(c.ReadUntil([](const QByteArray &got) { return got.count("HTTP/1.1 204") == 2; }).count("HTTP/1.1 204"), 2);
    EXPECT_TRUE(ReadDevicesSettings(dir.path()).Names.empty()) << Ini().toStdString();
}

// A body that never ends is cut off at the head's deadline like a head that never ends.
TEST_F(NamePost, ABodyThatNeverEndsIsCutOff)
{
    ServiceLimits limits;
    // One second keeps the test short; the loop below allows far more than that before it gives
    // up.
    limits.HeadSeconds = 1;
    auto s = std::make_unique<HttpService>(kId, limits);
    s->AddPostEndpoint(QStringLiteral("/devices/name"), [](const ServiceRequest &) { return ServiceReply{204, "text/plain", {}}; });
    QString error;
    ASSERT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error));
    RawConnection c(s->Port());
    // 100 bytes are announced and one is sent.
    ASSERT_TRUE(c.Send("POST /devices/name HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!c.PeerClosed() && std::chrono::steady_clock::now() < end) {
        // Each further byte keeps the connection busy. A timeout that starts again with all new
        // data would let this client go on, so the cut must come from a deadline that traffic does
        // not extend.
        c.Send(" ");
        c.ReadAll(200);
    }
    EXPECT_TRUE(c.PeerClosed());
}

// Beyond loopback the token is required anyway; with one set, nothing of the devices reaches a
// client without it: not the report, not the event, not the metrics.
TEST(DevicesService, DevicesAreShownOnlyWithTheToken)
{
    auto s = std::make_unique<HttpService>(kId);
    s->SetToken(QStringLiteral("s3cret"));
    s->AddEndpoint(QStringLiteral("/devices"), [](const ServiceRequest &) {
        return ServiceReply{200, "application/json", R"({"devices":[{"mac":"02:11:22:33:44:00"}]})"};
    });
    QString error;
    ASSERT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error));
    s->Publish(TickResult{});
    // Devices are published before the first request, so that there is something to withhold when
    // the token is missing.
    s->PublishDevices(Household(1));
    for (const char *path : {"/devices", "/metrics", "/events"}) {
        SCOPED_TRACE(path);
        const HttpAnswer refused = Request(s->Port(), "GET", path);
        EXPECT_EQ(refused.Status, 401);
        // The search is for the start of the MAC only, so that a partial one in the refusal is
        // noticed too.
        EXPECT_FALSE(refused.Body.contains("02:11:22")) << refused.Body.toStdString();
    }
    // The same paths with the token must show the MAC. Without this half, the refusals above would
    // also pass on a service that had no devices to show.
    EXPECT_TRUE(Request(s->Port(), "GET", "/devices", "Authorization: Bearer s3cret\r\n").Body.contains("02:11:22:33:44:00"));
    EXPECT_TRUE(Request(s->Port(), "GET", "/metrics", "Authorization: Bearer s3cret\r\n").Body.contains("mac=\"02:11:22:33:44:00\""));
    RawConnection events(s->Port());
    ASSERT_TRUE(events.Send("GET /events HTTP/1.0\r\nAuthorization: Bearer s3cret\r\n\r\n"));
    EXPECT_TRUE(events.ReadUntil([](const QByteArray &got) { return got.contains("event: devices"); }).contains("02:11:22:33:44:00"));

    // No token is set here. Port 0 cannot be taken already, so the failed start comes from the
    // rule about addresses beyond loopback and not from a port conflict.
    HttpService open(kId);
    EXPECT_FALSE(open.Start(*ParseListenAddress(QStringLiteral("0.0.0.0:0")), error));
}

} // namespace
} // namespace tarnwick
