// The viewers of a service, the real programs (the desktop on the offscreen platform, with a
// viewer's settings), against servers that are not what they should be: one flooding events as
// fast as the viewer takes them, one answering a web page, one serving figures no model gives,
// one that never answers. Memory stays bounded, the viewer says what is wrong (the terminal on
// its outputs, the desktop in its log of the status line's changes), and SIGTERM ends it. The
// reader both viewers share hands on at most one tick a second however fast the events come.
#include "monitor/service/RemoteSource.h"
#include "support/EventServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>

namespace tarnwick {
namespace {

using test::EventServer;
using test::kEventStreamHead;
using test::ResidentKiB;
using test::StatusEvent;
using Clock = std::chrono::steady_clock;

struct Viewer {
    const char *Name;
    QStringList Arguments; // after the program, before --source
    const char *Live;      // what the viewer says once it shows the service's figures
};

void PrintTo(const Viewer &v, std::ostream *os)
{
    *os << v.Name;
}

class Viewers : public ::testing::TestWithParam<Viewer> {
protected:
    // Starts the viewer on the server at `port`, with its own settings and runtime folders. The
    // settings are a viewer's: no adapter and no LAN address chosen, the options accepted at
    // start; the latency probe and the update check stay on loopback.
    void Start(QProcess &p, std::uint16_t port)
    {
        QFile ini(dir_.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[System]\nlastshut=46000.5\nShowOptions=0\n[Ping]\nurl=127.0.0.1\n");
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path()); // its own single-instance name
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.path());
        env.insert(QStringLiteral("TARNWICK_UPDATE_HOST"), QStringLiteral("127.0.0.1:9"));
        env.insert(QStringLiteral("TARNWICK_PUBLIC_IP_HOST"), QStringLiteral("127.0.0.1:9"));
        p.setProcessEnvironment(env);
        const Viewer &v = GetParam();
        QStringList args = v.Arguments;
        args << "--settings" << dir_.path() << "--source" << QStringLiteral("http://127.0.0.1:%1").arg(port);
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/") + QString::fromLatin1(v.Name), args);
        ASSERT_TRUE(p.waitForStarted());
    }
    // What the viewer said on either output until `text` appears, it ends, or 30 s pass.
    QByteArray ReadUntil(QProcess &p, const char *text)
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!said_.contains(text) && Clock::now() < end && p.state() == QProcess::Running) Read(p, 200);
        return said_;
    }
    void Read(QProcess &p, int ms)
    {
        p.waitForReadyRead(ms);
        said_ += p.readAllStandardError() + p.readAllStandardOutput();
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
        EXPECT_EQ(p.exitCode(), 0) << said_.toStdString();
    }
    QTemporaryDir dir_, runtime_;
    QByteArray said_;
};

TEST_P(Viewers, AFloodingServerKeepsItsMemoryBoundedAndSigtermEndsIt)
{
    EventServer server(kEventStreamHead, StatusEvent(40), true);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    EXPECT_TRUE(ReadUntil(p, GetParam().Live).contains(GetParam().Live)) << said_.toStdString();
    // Well past the first few megabytes of events.
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(60);
    while (server.Sent() < 200LL * 1024 * 1024 && Clock::now() < end && p.state() == QProcess::Running) Read(p, 100);
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, ResidentKiB(p.processId()));
        Read(p, 100);
    }
    const auto seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    RecordProperty("rss_kib", static_cast<int>(peak));
    RecordProperty("event_kib", static_cast<int>(server.Sent() / 1024));
    RecordProperty("events_per_s", static_cast<int>(server.Sent() / StatusEvent(40).size() / seconds));
    EXPECT_GT(server.Sent(), 10LL * 1024 * 1024) << "the viewer hardly read";
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer keeps freed memory in quarantine (256 MB)
    EXPECT_LT(peak, 200L * 1024) << "resident memory in KiB";
#endif
    ASSERT_EQ(p.state(), QProcess::Running) << said_.toStdString();
    Terminate(p);
}

TEST_P(Viewers, AWebPageIsNotATarnwickService)
{
    EventServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 27\r\n\r\n<html><p>router</p></html>\n", {}, false);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    const QByteArray said = ReadUntil(p, "not a Tarnwick service");
    EXPECT_TRUE(said.contains("not a Tarnwick service: it answered text/html")) << said.toStdString();
    EXPECT_FALSE(said.contains(GetParam().Live)) << said.toStdString();
    Terminate(p);
}

TEST_P(Viewers, FiguresOutOfRangeAreRefusedWithTheReason)
{
    EventServer server(kEventStreamHead, StatusEvent(1000000000), false);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    const QByteArray said = ReadUntil(p, "level_percent is out of range");
    EXPECT_TRUE(said.contains("cannot be read: level_percent is out of range (1000000000)")) << said.toStdString();
    EXPECT_FALSE(said.contains(GetParam().Live)) << said.toStdString();
    if (std::string(GetParam().Name) == "tarnwick") {
        EXPECT_FALSE(said.contains("tick 0")) << said.toStdString();
    }
    Terminate(p);
}

// A server that takes the connection and never answers: the viewer still ends at once.
TEST_P(Viewers, ASilentServerDoesNotHoldTheViewer)
{
    EventServer server({}, {}, false);
    QProcess p;
    Start(p, server.Port());
    if (HasFatalFailure()) return;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) Read(p, 100);
    ASSERT_EQ(p.state(), QProcess::Running) << said_.toStdString();
    Terminate(p);
}

INSTANTIATE_TEST_SUITE_P(Service, Viewers,
                         ::testing::Values(Viewer{"tarnwick", {"--headless"}, "receiving from"},
                                           Viewer{"tarnwick-desktop", {}, "Showing the Tarnwick service at"}),
                         [](const auto &info) { return std::string(info.param.Arguments.isEmpty() ? "Desktop" : "Terminal"); });

// The reader of both viewers, flooded: it keeps taking events, and hands on one tick a second.
TEST(RemoteSourceFlooded, HandsOnAtMostOneTickASecond)
{
    static int argc = 1;
    static char name[] = "viewers_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    EventServer server(kEventStreamHead, StatusEvent(40), true);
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
