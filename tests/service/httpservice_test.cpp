// The household service as its clients meet it: the figures of the latest tick on /status,
// /metrics and /events, the refusals (404, 405, 401, oversized requests), and clients that
// misbehave without holding up the tick or the other clients.
#include "monitor/service/HttpService.h"
#include "monitor/service/StatusFormat.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using test::HttpAnswer;
using test::RawConnection;
using test::Request;

const ServiceIdentity kId{QStringLiteral("1.11"), QStringLiteral("eth1")};

TickResult Figures(std::int64_t totalDown)
{
    TickResult r;
    r.Frames.TickDownBytes = 5000;
    r.Frames.TickUpBytes = 700;
    r.Frames.TickPackets = 9;
    r.FapBytes = 64592300;
    r.FapMax = 96888422;
    r.ThrottleLimit = 64592281;
    r.FapRecharge = 4096;
    r.Totals.TotalDown = totalDown;
    r.Totals.TotalUp = 123456;
    r.Totals.PacketsSent = 77;
    r.Totals.PacketsReceived = 4000000000LL;
    r.Totals.AvgPacketSize = 812.25f;
    r.Rates.DownSpeedAvg = 1234.5f;
    r.Rates.DownSpeedInstant = 4321;
    r.Rates.UpSpeedAvg = 10.125f;
    r.Rates.UpSpeedInstant = 99.5f;
    r.Rates.DownRateSmoothed = 5000;
    r.NetRecharge = -904;
    r.Throttled = true;
    r.LevelFraction = (96888422.0 - 64592300.0) / 96888422.0;
    r.LevelPercent = 33;
    r.RemainingAllowance = 96888422.0 - 64592300.0;
    r.BytesToThrottle = -19;
    r.BytesToCutOff = 32296122.0;
    r.FullRecoverySeconds = 15769;
    r.TimeToThrottleSeconds = std::nullopt;
    r.TimeToCutOffSeconds = 35725;
    r.Now = 46372.5;
    return r;
}

// The lines a service logs; kept by the test so that it outlives the service, which may log
// until it stops.
struct ServiceLog {
    std::mutex Lock;
    QStringList Lines;
    QStringList Taken()
    {
        std::lock_guard lock(Lock);
        return Lines;
    }
};

std::unique_ptr<HttpService> Started(const QString &token = {}, ServiceLimits limits = {}, ServiceLog *log = nullptr)
{
    auto s = std::make_unique<HttpService>(kId, limits);
    s->SetToken(token);
    if (log)
        s->SetLog([log](const QString &line) {
            std::lock_guard lock(log->Lock);
            log->Lines << line;
        });
    QString error;
    EXPECT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
    return s;
}

// The events that have fully arrived on a stream (asked for with HTTP/1.0, so not chunked), as
// their data lines.
std::vector<QByteArray> Events(const QByteArray &raw)
{
    std::vector<QByteArray> out;
    const qsizetype bodyAt = raw.indexOf("\r\n\r\n");
    if (bodyAt < 0) return out;
    for (const QByteArray &block : raw.mid(bodyAt + 4).split('\n')) {
        if (block.startsWith("data: ")) out.push_back(block.mid(6));
    }
    return out;
}

TEST(HttpService, ServesTheLatestTickOnStatusAndMetrics)
{
    auto s = Started();
    EXPECT_EQ(Request(s->Port(), "GET", "/status").Status, 503); // no tick yet
    s->Publish(Figures(1000));
    s->Publish(Figures(2000));
    const HttpAnswer status = Request(s->Port(), "GET", "/status");
    EXPECT_EQ(status.Status, 200);
    EXPECT_TRUE(status.Headers.contains("Content-Type: application/json"));
    EXPECT_EQ(status.Body, StatusJson(Figures(2000), kId) + '\n');
    const HttpAnswer metrics = Request(s->Port(), "GET", "/metrics");
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_TRUE(metrics.Headers.contains("text/plain; version=0.0.4"));
    // The tick's figures, then what the service counts itself at the scrape.
    EXPECT_TRUE(metrics.Body.startsWith(MetricsText(Figures(2000), kId)));
    EXPECT_TRUE(metrics.Body.contains("\ntarnwick_http_requests_total{code=\"200\"} ")) << metrics.Body.toStdString();
    // This one at least (the service's own check, or a closing one, may be open beside it).
    const QByteArray gauge = "\ntarnwick_http_connections ";
    const qsizetype at = metrics.Body.indexOf(gauge);
    ASSERT_GE(at, 0);
    const qsizetype from = at + gauge.size();
    EXPECT_GE(metrics.Body.mid(from, metrics.Body.indexOf('\n', from) - from).toInt(), 1);
    EXPECT_TRUE(metrics.Body.contains("\nprocess_resident_memory_bytes "));
    const HttpAnswer head = Request(s->Port(), "HEAD", "/status");
    EXPECT_EQ(head.Status, 200);
    EXPECT_TRUE(head.Body.isEmpty());
}

struct Refusal {
    const char *name;
    QByteArray method, path, headers;
    int status;
    const char *header; // a header line the refusal must carry
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreAnsweredWithTheirStatus)
{
    const Refusal &c = GetParam();
    auto s = Started(QStringLiteral("s3cret-token"));
    s->Publish(Figures(1));
    const HttpAnswer a = Request(s->Port(), c.method, c.path, c.headers);
    EXPECT_EQ(a.Status, c.status);
    if (c.header) {
        EXPECT_TRUE(a.Headers.contains(c.header)) << a.Headers.toStdString();
    }
}

const QByteArray kAuth = "Authorization: Bearer s3cret-token\r\n";
INSTANTIATE_TEST_SUITE_P(
    Service, Refusals,
    ::testing::Values(
        Refusal{"Authorized", "GET", "/status", kAuth, 200, nullptr},
        Refusal{"SchemeInAnyCase", "GET", "/metrics", "Authorization: bearer s3cret-token\r\n", 200, nullptr},
        Refusal{"NoToken", "GET", "/status", {}, 401, "WWW-Authenticate: Bearer"},
        Refusal{"WrongToken", "GET", "/status", "Authorization: Bearer s3cret-tokem\r\n", 401, nullptr},
        Refusal{"TokenPrefix", "GET", "/status", "Authorization: Bearer s3cret\r\n", 401, nullptr},
        Refusal{"TokenLonger", "GET", "/status", "Authorization: Bearer s3cret-token-and-more\r\n", 401, nullptr},
        Refusal{"BasicScheme", "GET", "/status", "Authorization: Basic czNjcmV0LXRva2Vu\r\n", 401, nullptr},
        Refusal{"NoTokenOnUnknownPath", "GET", "/admin", {}, 401, nullptr},
        Refusal{"UnknownPath", "GET", "/admin", kAuth, 404, nullptr},
        Refusal{"PathWithSlash", "GET", "/status/", kAuth, 404, nullptr},
        Refusal{"Post", "POST", "/status", kAuth + "Content-Length: 5\r\n", 405, "Allow: GET, HEAD"},
        Refusal{"Delete", "DELETE", "/metrics", kAuth, 405, "Allow: GET, HEAD"},
        Refusal{"Put", "PUT", "/events", kAuth + "Content-Length: 0\r\n", 405, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HttpService, RefusesAnOversizedRequestAndGoesOn)
{
    auto s = Started();
    s->Publish(Figures(1));
    const HttpAnswer big = Request(s->Port(), "GET", "/status", "X-Filler: " + QByteArray(64 * 1024, 'a') + "\r\n");
    EXPECT_NE(big.Status, 200);
    QByteArray many;
    for (int i = 0; i < 2000; ++i) many += "X-H" + QByteArray::number(i) + ": v\r\n";
    EXPECT_NE(Request(s->Port(), "GET", "/status", many).Status, 200);
    EXPECT_EQ(Request(s->Port(), "GET", "/" + QByteArray(32 * 1024, 'p')).Status, 414);
    EXPECT_EQ(Request(s->Port(), "GET", "/status").Status, 200);
}

// Slow clients of one address hold what they may, the rest of theirs are refused with 503, and
// a client of 127.0.0.1 is answered all the while.
TEST(HttpService, SlowClientsOfOneAddressLeaveRoomForOthers)
{
    ServiceLimits limits;
    limits.PendingPerAddress = 4;
    limits.HeadSeconds = 60; // no relief from the deadline during the test
    ServiceLog log;
    auto s = Started({}, limits, &log);
    s->Publish(Figures(1));
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 12; ++i) {
        slow.push_back(std::make_unique<RawConnection>(s->Port(), 0, "127.0.0.2"));
        ASSERT_TRUE(slow.back()->Connected());
        slow.back()->Send(i % 2 ? "GET /sta" : "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    int refused = 0;
    for (auto &c : slow) {
        const HttpAnswer a = test::ParseAnswer(c->ReadAll(300));
        if (a.Status == 503) {
            ++refused;
            EXPECT_TRUE(a.Headers.contains("Retry-After: ")) << a.Headers.toStdString();
        } else {
            EXPECT_EQ(a.Status, 0); // still held, unanswered
        }
    }
    EXPECT_EQ(refused, 8);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Request(s->Port(), "GET", "/status").Status, 200);
    const QStringList lines = log.Taken();
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString(); // one line a minute, not one per refusal
    EXPECT_EQ(lines.first(), QStringLiteral("refused a connection from 127.0.0.2: 4 of its requests are still incomplete"));
}

// At the total limit the next client gets a 503 with Retry-After, not an empty reply; a slot is
// free again as soon as a client closes. The service's own check (every 2 s) takes no client's
// place: held at the limit across a check, nothing but the client past it is refused.
TEST(HttpService, TheTotalLimitAnswers503AndFreesAtOnce)
{
    ServiceLimits limits;
    limits.Connections = 3;
    ServiceLog log;
    auto s = Started({}, limits, &log);
    s->Publish(Figures(1));
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(s->Port()));
        ASSERT_TRUE(held.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
        const QByteArray head = held.back()->ReadUntil([](const QByteArray &got) { return got.contains("\r\n\r\n"); });
        ASSERT_TRUE(head.startsWith("HTTP/1.1 200 ")) << i << ": " << head.toStdString();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the service checks itself meanwhile
    const QStringList lines = log.Taken();
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(s->Responsive());
    const HttpAnswer busy = Request(s->Port(), "GET", "/status");
    EXPECT_EQ(busy.Status, 503);
    EXPECT_TRUE(busy.Headers.contains("Retry-After: ")) << busy.Headers.toStdString();
    held.pop_back();
    // The place is free once the service has seen the close.
    HttpAnswer metrics;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (metrics.Status != 200 && std::chrono::steady_clock::now() < deadline) metrics = Request(s->Port(), "GET", "/metrics");
    EXPECT_EQ(metrics.Status, 200);
    EXPECT_TRUE(metrics.Body.contains("tarnwick_http_requests_total{code=\"503\"} ")) << metrics.Body.toStdString();
    EXPECT_TRUE(metrics.Body.contains("\ntarnwick_http_connections 3\n")) // two streams, this one
        << metrics.Body.mid(metrics.Body.lastIndexOf("tarnwick_http_connections ")).left(40).toStdString();
    s.reset();
}

// A head trickled a byte at a time gets 408 at its deadline, however lively it looks; a request
// line that is none, and HTTP/1.1 without Host, get 400.
TEST(HttpService, AHeadHasADeadlineAndABadOneIsAnswered400)
{
    ServiceLimits limits;
    limits.HeadSeconds = 1;
    auto s = Started({}, limits);
    s->Publish(Figures(1));
    for (const QByteArray &start : {QByteArray("GE"), QByteArray("GET /status HTTP/1.1\r\nHost: x\r\n")}) {
        RawConnection trickle(s->Port());
        ASSERT_TRUE(trickle.Send(start));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!trickle.PeerClosed() && std::chrono::steady_clock::now() < end) {
            trickle.Send("X");
            trickle.ReadAll(200);
        }
        EXPECT_TRUE(trickle.PeerClosed());
        EXPECT_EQ(test::ParseAnswer(trickle.ReadAll(1000)).Status, 408);
    }
    for (const QByteArray &bad : {QByteArray("garbage\r\n\r\n"), QByteArray("GET /status\r\n\r\n"),
                                  QByteArray("GET /status HTTP/1.1\r\n\r\n"), QByteArray("GET  /status HTTP/1.1\r\nHost: x\r\n\r\n")}) {
        RawConnection c(s->Port());
        ASSERT_TRUE(c.Send(bad));
        EXPECT_EQ(test::ParseAnswer(c.ReadAll()).Status, 400) << bad.toStdString();
    }
}

TEST(HttpService, KeepsAPlainRequestsConnectionAlive)
{
    auto s = Started();
    s->Publish(Figures(1));
    RawConnection c(s->Port());
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(c.Send("GET /status HTTP/1.1\r\nHost: x\r\n\r\n"));
        const QByteArray got = c.ReadUntil([k](const QByteArray &all) { return all.count("HTTP/1.1 200 OK") == k && all.endsWith("}\n"); });
        EXPECT_EQ(got.count("HTTP/1.1 200 OK"), k);
        EXPECT_FALSE(got.contains("Connection: close"));
    }
    EXPECT_FALSE(c.PeerClosed());
}

TEST(HttpService, EventStreamsHaveALimitOfTheirOwn)
{
    ServiceLimits limits;
    limits.Streams = 2;
    auto s = Started({}, limits);
    s->Publish(Figures(1));
    RawConnection a(s->Port()), b(s->Port());
    for (RawConnection *c : {&a, &b}) {
        ASSERT_TRUE(c->Send("GET /events HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(Events(c->ReadUntil([](const QByteArray &got) { return Events(got).size() == 1; })).size(), 1u);
    }
    const HttpAnswer third = Request(s->Port(), "GET", "/events");
    EXPECT_EQ(third.Status, 503);
    EXPECT_TRUE(third.Headers.contains("Retry-After: "));
    EXPECT_EQ(Request(s->Port(), "GET", "/status").Status, 200);
}

// "[::]" means every address, IPv4 included.
TEST(HttpService, AllIPv6AddressesServeIPv4Too)
{
    HttpService s(kId);
    s.SetToken(QStringLiteral("t0ken"));
    QString error;
    if (!s.Start(*ParseListenAddress(QStringLiteral("[::]:0")), error)) GTEST_SKIP() << "no IPv6 here: " << error.toStdString();
    s.Publish(Figures(1));
    for (const char *to : {"127.0.0.1", "::1"}) {
        RawConnection c(s.Port(), 0, nullptr, to);
        ASSERT_TRUE(c.Connected()) << to;
        c.Send("GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken\r\n\r\n");
        EXPECT_EQ(test::ParseAnswer(c.ReadUntil([](const QByteArray &got) { return got.endsWith("}\n"); })).Status, 200) << to;
    }
    EXPECT_TRUE(s.Responsive());
}

TEST(HttpService, ANonLoopbackAddressNeedsAToken)
{
    HttpService s(kId);
    QString error;
    EXPECT_FALSE(s.Start(*ParseListenAddress(QStringLiteral("0.0.0.0:0")), error));
    EXPECT_TRUE(error.contains(QLatin1String("token"))) << error.toStdString();
}

TEST(HttpService, AnAddressInUseIsAClearError)
{
    auto first = Started();
    HttpService second(kId);
    QString error;
    EXPECT_FALSE(second.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:%1").arg(first->Port())), error));
    EXPECT_TRUE(error.contains(QString::number(first->Port()))) << error.toStdString();
}

TEST(HttpService, StreamsOneStatusEventPerTick)
{
    auto s = Started();
    RawConnection c(s->Port());
    ASSERT_TRUE(c.Send("GET /events HTTP/1.0\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n"));
    for (int k = 1; k <= 3; ++k) {
        s->Publish(Figures(k));
        const QByteArray raw = c.ReadUntil([&](const QByteArray &got) { return Events(got).size() == size_t(k); });
        ASSERT_EQ(Events(raw).size(), size_t(k));
        EXPECT_EQ(Events(raw).back(), StatusJson(Figures(k), kId));
        EXPECT_TRUE(raw.contains("Content-Type: text/event-stream"));
        EXPECT_TRUE(raw.contains("event: status\ndata: "));
    }
}

// Alerts are not skipped like ticks: two raised between two ticks both reach the stream, in order,
// ahead of the next tick.
TEST(HttpService, StreamsEveryAlertAheadOfTheNextTick)
{
    auto s = Started();
    RawConnection c(s->Port());
    ASSERT_TRUE(c.Send("GET /events HTTP/1.0\r\nHost: x\r\n\r\n"));
    s->Publish(Figures(1));
    ASSERT_EQ(Events(c.ReadUntil([](const QByteArray &got) { return Events(got).size() == 1; })).size(), 1u);
    s->PublishEvent("alert", R"({"kind":"level75"})");
    s->PublishEvent("alert", R"({"kind":"throttled"})");
    s->Publish(Figures(2));
    const QByteArray raw = c.ReadUntil([](const QByteArray &got) { return Events(got).size() == 4; });
    const std::vector<QByteArray> got = Events(raw);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], R"({"kind":"level75"})");
    EXPECT_EQ(got[2], R"({"kind":"throttled"})");
    EXPECT_EQ(got[3], StatusJson(Figures(2), kId));
    EXPECT_TRUE(raw.contains("event: alert\ndata: {\"kind\":\"level75\"}\n\n"));
}

// A client that stops reading gets the newest tick when it reads again, not a queue of every
// tick it missed, and holds up neither the ticks nor a client that reads.
TEST(HttpService, AClientThatStopsReadingSkipsToTheNewestTick)
{
    auto s = Started();
    RawConnection slow(s->Port(), 4096);
    ASSERT_TRUE(slow.Send("GET /events HTTP/1.0\r\nHost: x\r\n\r\n"));
    RawConnection reader(s->Port());
    ASSERT_TRUE(reader.Send("GET /events HTTP/1.0\r\nHost: x\r\n\r\n"));
    const int ticks = 2000; // far more event bytes than the stream's socket buffers hold
    const QByteArray last = StatusJson(Figures(ticks), kId) + "\n\n";
    for (int k = 1; k <= ticks; ++k) {
        s->Publish(Figures(k));
        if (k % 200 == 0) reader.ReadUntil([](const QByteArray &) { return false; }, 1); // take what came
    }
    EXPECT_TRUE(reader.ReadUntil([&](const QByteArray &got) { return got.endsWith(last); }).endsWith(last));
    const QByteArray late = slow.ReadUntil([&](const QByteArray &got) { return got.endsWith(last); });
    EXPECT_TRUE(late.endsWith(last));
    EXPECT_LT(Events(late).size(), size_t(ticks / 4)); // skipped, not queued
}

// A client that connects and sends nothing is closed at the idle time; meanwhile the others
// are answered.
TEST(HttpService, ASilentClientIsClosedAtItsIdleTime)
{
    ServiceLimits limits;
    limits.IdleSeconds = 1;
    auto s = Started({}, limits);
    s->Publish(Figures(1));
    RawConnection silent(s->Port());
    RawConnection halfRequest(s->Port());
    ASSERT_TRUE(halfRequest.Send("GET /status HTTP/1.1\r\nHost: x\r\n"));
    s->Publish(Figures(2));
    EXPECT_EQ(Request(s->Port(), "GET", "/status").Body, StatusJson(Figures(2), kId) + '\n');
    silent.ReadAll(20000);
    EXPECT_TRUE(silent.PeerClosed());
    halfRequest.ReadAll(20000);
    EXPECT_TRUE(halfRequest.PeerClosed());
}

TEST(HttpService, StopsWithStreamsOpen)
{
    auto s = Started();
    s->Publish(Figures(1));
    RawConnection a(s->Port()), b(s->Port());
    ASSERT_TRUE(a.Send("GET /events HTTP/1.0\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(b.Send("GET /events HTTP/1.0\r\nHost: x\r\n\r\n"));
    a.ReadUntil([](const QByteArray &got) { return Events(got).size() == 1; });
    b.ReadUntil([](const QByteArray &got) { return Events(got).size() == 1; });
    s->Stop();
    a.ReadAll(5000);
    EXPECT_TRUE(a.PeerClosed());
}

TEST(HttpService, AnswersAddedEndpointsWithTheirQuery)
{
    HttpService s(kId);
    s.AddEndpoint(QStringLiteral("/history"), [](const ServiceRequest &req) {
        ServiceReply r;
        r.Body = (req.Path + ' ' + req.Query.value(QStringLiteral("from")) + ' ' + req.Query.value(QStringLiteral("to"))).toUtf8();
        return r;
    });
    QString error;
    ASSERT_TRUE(s.Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error));
    const HttpAnswer a = Request(s.Port(), "GET", "/history?from=2026-12-01&to=a%20b");
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "/history 2026-12-01 a b");
}

struct ListenCase {
    const char *text;
    const char *address; // nullptr: refused
    int port;
};

class ListenAddresses : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddresses, Parse)
{
    const ListenCase &c = GetParam();
    const auto a = ParseListenAddress(QString::fromUtf8(c.text));
    if (!c.address) {
        EXPECT_FALSE(a.has_value());
        return;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->Address, QHostAddress(QString::fromUtf8(c.address)));
    EXPECT_EQ(a->Port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Service, ListenAddresses,
                         ::testing::Values(ListenCase{"127.0.0.1:8765", "127.0.0.1", 8765},
                                           ListenCase{"192.168.1.1:80", "192.168.1.1", 80},
                                           ListenCase{"[::1]:9000", "::1", 9000},
                                           ListenCase{"8765", "127.0.0.1", 8765},
                                           ListenCase{":8765", "127.0.0.1", 8765},
                                           ListenCase{"0.0.0.0:0", "0.0.0.0", 0},
                                           ListenCase{"::1:9000", nullptr, 0},
                                           ListenCase{"127.0.0.1:65536", nullptr, 0},
                                           ListenCase{"127.0.0.1:-1", nullptr, 0},
                                           ListenCase{"127.0.0.1:", nullptr, 0},
                                           ListenCase{"gateway:80", nullptr, 0},
                                           ListenCase{"[::1]9000", nullptr, 0}));

} // namespace
} // namespace tarnwick
