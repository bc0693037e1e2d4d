// The viewers of a service against servers that are not what they should be: one flooding events
// as fast as the viewer takes them, one answering a web page, one serving figures no model gives.
// Memory stays bounded, the viewer says what is wrong, and SIGTERM ends it. The reader both
// viewers share hands on at most one tick a second however fast the events come.
#include "monitor/service/RemoteSource.h"
#include "monitor/service/StatusFormat.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 that answers each connection with `head`, then sends `repeat` again and
// again as fast as the client reads (once when `flood` is false), until the client goes.
class FakeServer {
public:
    FakeServer(QByteArray head, QByteArray repeat, bool flood) : head_(std::move(head)), repeat_(std::move(repeat)), flood_(flood)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t Port() const { return port_; }
    long long Sent() const { return sent_; }

private:
    bool Wait(int fd, short events)
    {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 100) > 0;
    }
    void Run()
    {
        while (!stop_) {
            if (!Wait(fd_, POLLIN)) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            bool ok = ::send(c, head_.constData(), head_.size(), MSG_NOSIGNAL) == head_.size();
            do {
                qsizetype off = 0;
                while (ok && !stop_ && off < repeat_.size()) {
                    if (!Wait(c, POLLOUT)) continue;
                    const ssize_t n = ::send(c, repeat_.constData() + off, repeat_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) off += n, sent_ += n;
                    else if (errno != EAGAIN) ok = false;
                }
            } while (ok && flood_ && !stop_);
            // Held open (the viewer decides) until it closes or the server stops.
            char sink[4096];
            while (ok && !stop_) {
                if (Wait(c, POLLIN) && ::recv(c, sink, sizeof sink, MSG_DONTWAIT) == 0) break;
            }
            ::close(c);
        }
    }
    QByteArray head_, repeat_;
    bool flood_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
};

const QByteArray kEventHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n";

QByteArray StatusEvent(int levelPercent)
{
    TickResult r;
    r.FapMax = 96888422;
    r.FapBytes = 1000;
    r.LevelPercent = levelPercent;
    r.LevelFraction = levelPercent / 100.0;
    r.Now = 46372.5;
    return "event: status\ndata: " + StatusJson(r, {QStringLiteral("1.11"), QStringLiteral("eth1")}) + "\n\n";
}

long ResidentKiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

struct Viewer {
    const char *Name;
    QStringList Arguments; // after the program, before --source
};

class Viewers : public ::testing::TestWithParam<Viewer> {
protected:
    // Starts the viewer on the server at `port`, with its own settings and runtime folders.
    void Start(QProcess &p, std::uint16_t port)
    {
        QFile ini(dir_.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nlastshut=46000.5\n");
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path()); // its own single-instance name
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
        p.setProcessEnvironment(env);
        const Viewer &v = GetParam();
        QStringList args = v.Arguments;
        args << "--settings" << dir_.path() << "--source" << QStringLiteral("http://127.0.0.1:%1").arg(port);
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/") + QString::fromLatin1(v.Name), args);
        ASSERT_TRUE(p.waitForStarted());
    }
    // SIGTERM ends the viewer, normally; the time it took is recorded.
    void Terminate(QProcess &p)
    {
        const auto asked = Clock::now();
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(20000));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        RecordProperty("stop_ms", static_cast<int>(ms));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
    }
    QTemporaryDir dir_, runtime_;
};

TEST_P(Viewers, AFloodingServerKeepsItsMemoryBoundedAndSigtermEndsIt)
{
    FakeServer server(kEventHead, StatusEvent(40), true);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    // Well past the first few megabytes of events.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (server.Sent() < 200LL * 1024 * 1024 && Clock::now() < end && p.state() == QProcess::Running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, ResidentKiB(p.processId()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    RecordProperty("rss_kib", static_cast<int>(peak));
    RecordProperty("event_bytes", static_cast<int>(server.Sent() / 1024));
    EXPECT_GT(server.Sent(), 10LL * 1024 * 1024) << "the viewer hardly read";
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer keeps freed memory in quarantine (256 MB)
    EXPECT_LT(peak, 200L * 1024) << "resident memory in KiB";
#endif
    ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
    Terminate(p);
}

TEST_P(Viewers, AWebPageIsNotATarnwickService)
{
    FakeServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n\r\n<html><p>router</p></html>\n", {}, false);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    QByteArray said;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!said.contains("not a Tarnwick service") && Clock::now() < end) {
        p.waitForReadyRead(200);
        said += p.readAllStandardError() + p.readAllStandardOutput();
    }
    if (std::string(GetParam().Name) == "tarnwick") {
        EXPECT_TRUE(said.contains("not a Tarnwick service: it answered text/html")) << said.toStdString();
    }
    Terminate(p);
}

TEST_P(Viewers, FiguresOutOfRangeAreRefusedWithTheReason)
{
    FakeServer server(kEventHead, StatusEvent(1000000000), false);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    QByteArray said;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!said.contains("level_percent is out of range") && Clock::now() < end) {
        p.waitForReadyRead(200);
        said += p.readAllStandardError() + p.readAllStandardOutput();
    }
    if (std::string(GetParam().Name) == "tarnwick") {
        EXPECT_TRUE(said.contains("cannot be read: level_percent is out of range (1000000000)")) << said.toStdString();
        EXPECT_FALSE(said.contains("tick 0")) << said.toStdString();
    }
    Terminate(p);
}

INSTANTIATE_TEST_SUITE_P(Service, Viewers, ::testing::Values(Viewer{"tarnwick", {"--headless"}}),
                         [](const auto &) { return std::string("Terminal"); });

// The reader of both viewers, flooded: it keeps taking events, and hands on one tick a second.
TEST(RemoteSourceFlooded, HandsOnAtMostOneTickASecond)
{
    static int argc = 1;
    static char name[] = "viewers_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    FakeServer server(kEventHead, StatusEvent(40), true);
    RemoteSource source(*RemoteSource::EventsUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.Port())), {});
    int ticks = 0;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&source, &RemoteSource::Ticked, [&ticks] { ++ticks; });
    source.Start();
    while (clock.elapsed() < 3500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    source.Stop();
    EXPECT_GT(server.Sent(), 1LL * 1024 * 1024);
    EXPECT_GE(ticks, 2);
    EXPECT_LE(ticks, 4); // at 0, 1, 2 and 3 s
}

// The event stream read in pieces of every size gives the same events as read whole: a read that
// ends inside a line, inside a CRLF or between the fields of an event loses and adds nothing.
TEST(EventStreamReader, TheEventsDoNotDependOnHowTheStreamIsCut)
{
    using Events = QList<QPair<QByteArray, QByteArray>>;
    const struct {
        const char *name;
        QByteArray stream;
        Events events;
    } cases[] = {
        {"one status", "event: status\ndata: {\"a\":1}\n\n", {{"status", "{\"a\":1}"}}},
        {"CRLF and comments", ": hello\r\nevent: status\r\ndata: x\r\n\r\n:ping\r\n\r\n", {{"status", "x"}, {"", ""}}},
        {"data lines joined", "event: alert\ndata: a\ndata:b\ndata:  c\n\n", {{"alert", "a\nb\n c"}}},
        {"no space, no value, other fields", "event:status\nid: 7\nretry: 10\ndata\ndata:y\n\n", {{"status", "y"}}},
        {"unended event is held", "event: status\ndata: z\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (qsizetype piece = 1; piece <= c.stream.size(); ++piece) {
            EventStreamReader reader;
            Events got;
            for (qsizetype at = 0; at < c.stream.size(); at += piece)
                ASSERT_TRUE(reader.Feed(c.stream.mid(at, piece), [&got](const QByteArray &n, const QByteArray &d) {
                    got.append({n, d});
                    return true;
                }));
            EXPECT_EQ(got, c.events) << "pieces of " << piece;
        }
    }
}

// The reader holds at most one bounded event: a stream that never ends its event is refused,
// and a handler that stops the reading leaves the rest of the read unread.
TEST(EventStreamReader, HoldsABoundedEventAndStopsWhenTold)
{
    EventStreamReader reader;
    const auto none = [](const QByteArray &, const QByteArray &) { return true; };
    const QByteArray line = "data: " + QByteArray(1000, 'x') + "\n";
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) refused = !reader.Feed(line, none);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(reader.TooLarge());
    reader.Reset();
    EXPECT_FALSE(reader.TooLarge());
    EXPECT_FALSE(reader.Feed(QByteArray(EventStreamReader::kMaxEventBytes + 1, 'y'), none)); // one unended line
    EXPECT_TRUE(reader.TooLarge());

    reader.Reset();
    int seen = 0;
    const auto stopAtFirst = [&seen](const QByteArray &, const QByteArray &) { return ++seen < 1; };
    EXPECT_FALSE(reader.Feed("data: 1\n\ndata: 2\n\n", stopAtFirst));
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(reader.TooLarge());
}

} // namespace
} // namespace tarnwick
