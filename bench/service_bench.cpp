// The household service under load: the cost of one /status and one /metrics answer over
// loopback (beside the tick's own cost of publishing), how late the tick runs while 50
// clients follow /events and 50 poll /status as fast as they can, and what a year of minutes
// asked for by many clients at once costs in memory and in tick lateness; and what the engine's
// thread pays for publishing the devices (the event and the device metrics) for a household of
// N devices, beside the tick's own publishing.
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/service/HttpService.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

TickResult Figures(std::int64_t k)
{
    TickResult r;
    r.Totals.TotalDown = 1000000000 + k * 1500;
    r.FapBytes = 64592300;
    r.FapMax = 96888422;
    r.ThrottleLimit = 64592281;
    r.FapRecharge = 4096;
    r.LevelFraction = 0.3333;
    r.LevelPercent = 33;
    r.FullRecoverySeconds = 15769;
    r.Now = 46372.5 + k / 86400.0;
    return r;
}

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on a fresh connection, read to the end; the bytes received.
std::size_t Get(std::uint16_t port, const char *path)
{
    const int fd = Connect(port);
    if (fd < 0) return 0;
    char req[128];
    const int n = std::snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n", path);
    ::send(fd, req, static_cast<size_t>(n), MSG_NOSIGNAL);
    std::size_t total = 0;
    char buf[16384];
    for (ssize_t got; (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(got);
    ::close(fd);
    return total;
}

std::unique_ptr<HttpService> Started()
{
    auto s = std::make_unique<HttpService>(ServiceIdentity{"1.11", "eth1"});
    QString error;
    if (!s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) return nullptr;
    s->Publish(Figures(0));
    return s;
}

void BM_StatusAnswer(benchmark::State &state)
{
    auto s = Started();
    for (auto _ : state) benchmark::DoNotOptimize(Get(s->Port(), "/status"));
}
BENCHMARK(BM_StatusAnswer)->UseRealTime();

void BM_MetricsAnswer(benchmark::State &state)
{
    auto s = Started();
    for (auto _ : state) benchmark::DoNotOptimize(Get(s->Port(), "/metrics"));
}
BENCHMARK(BM_MetricsAnswer)->UseRealTime();

// What the tick pays: both texts built once, swapped in, the streams woken.
void BM_Publish(benchmark::State &state)
{
    auto s = Started();
    std::int64_t k = 0;
    for (auto _ : state) s->Publish(Figures(++k));
}
BENCHMARK(BM_Publish);

// The devices event and metrics made and swapped in, for 10, 100 and 1024 devices (the table's
// bound): done every 5 ticks on the engine's thread.
void BM_PublishDevices(benchmark::State &state)
{
    auto s = Started();
    LiveDevices h;
    h.UnixTime = 1767532800;
    h.Interval = 5;
    for (int i = 0; i < state.range(0); ++i) {
        LiveDevice d;
        d.Key = d.Mac = QStringLiteral("02:11:22:33:%1:%2").arg(i / 256, 2, 16, QLatin1Char('0')).arg(i % 256, 2, 16, QLatin1Char('0'));
        d.Name = QStringLiteral("Device %1").arg(i);
        d.Addresses = {QStringLiteral("192.168.0.%1").arg(i % 250), QStringLiteral("2001:db8::%1").arg(i, 0, 16)};
        d.DownRate = (i * 7919) % 100000;
        d.UpRate = d.DownRate / 10;
        d.RunDown = (i * 104729) % 100000000;
        d.RunUp = d.RunDown / 8;
        d.DayDown = d.RunDown;
        d.DayUp = d.RunUp;
        h.Devices.push_back(d);
    }
    for (auto _ : state) s->PublishDevices(h);
}
BENCHMARK(BM_PublishDevices)->Arg(10)->Arg(100)->Arg(1024);

// Ticks every 100 ms (ten times the real rate, to see more of them) while 50 event streams and
// 50 pollers run; each tick's lateness is how far past its due time it finished publishing.
void BM_TickLatenessUnderLoad(benchmark::State &state)
{
    auto s = Started();
    const std::uint16_t port = s->Port();
    std::atomic<bool> stop{false};
    std::atomic<long long> polls{0}, eventBytes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        clients.emplace_back([&] {
            const int fd = Connect(port);
            if (fd < 0) return;
            const char req[] = "GET /events HTTP/1.1\r\nHost: b\r\n\r\n";
            ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
            char buf[16384];
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0) break;
                eventBytes += got;
            }
            ::close(fd);
        });
        clients.emplace_back([&] {
            while (!stop) {
                Get(port, "/status");
                ++polls;
            }
        });
    }
    std::vector<double> lateMs;
    for (auto _ : state) {
        lateMs.clear();
        auto due = Clock::now();
        for (int k = 1; k <= 30; ++k) {
            due += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(due);
            s->Publish(Figures(k));
            lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
        }
    }
    stop = true;
    for (auto &t : clients) t.join();
    std::sort(lateMs.begin(), lateMs.end());
    state.counters["late_max_ms"] = lateMs.back();
    state.counters["late_median_ms"] = lateMs[lateMs.size() / 2];
    state.counters["polls_per_s"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
    state.counters["event_bytes"] = static_cast<double>(eventBytes);
}
BENCHMARK(BM_TickLatenessUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

long ResidentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// A year of minutes in a history folder of its own, written once for the run.
QString YearOfMinutes()
{
    static QTemporaryDir dir;
    static bool written = false;
    if (!written) {
        written = true;
        HistoryStore store(HistoryDatabasePath(dir.path()), true);
        std::vector<HistoryRow> rows;
        const std::int64_t first = 29000000; // minutes since 1970: late 2025
        for (std::int64_t i = 0; i < 366 * 1440; ++i) {
            HistoryRow r;
            r.Start = r.Last = first + i;
            r.Down = 1000 + i % 5000;
            r.Up = 100;
            r.Seconds = 60;
            r.Minutes = 1;
            rows.push_back(r);
            if (rows.size() == 100000) {
                store.Write(rows);
                rows.clear();
            }
        }
        store.Write(rows);
    }
    return dir.path();
}

// `clients` clients ask /history?by=minute with no bounds (a year of minutes) over and over for
// 10 s while the tick publishes every 100 ms, the endpoint wired as the terminal program wires
// it. Counters: the resident memory's growth at its highest, tick lateness, answers and refusals.
void BM_HistoryUnderParallelQueries(benchmark::State &state)
{
    const QString folder = YearOfMinutes();
    auto s = std::make_unique<HttpService>(ServiceIdentity{"1.11", "eth1"});
    s->AddEndpoint(
        QStringLiteral("/history"),
        [folder](const ServiceRequest &q) {
            const auto value = [&q](const char *key) { return q.Query.value(QLatin1String(key)); };
            const HistoryAnswer a = AnswerHistoryRequest(folder, value("from"), value("to"), value("by"), value("limit"));
            return ServiceReply{a.Status, "application/json", a.Body};
        },
        2);
    QString error;
    if (!s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    s->Publish(Figures(0));
    const std::uint16_t port = s->Port();
    const long before = ResidentKiB();
    std::atomic<bool> stop{false};
    std::atomic<long long> answered{0}, refused{0}, bytes{0};
    std::atomic<long> peak{before};
    std::vector<std::thread> clients;
    for (int i = 0; i < state.range(0); ++i) {
        clients.emplace_back([&] {
            while (!stop) {
                const std::size_t got = Get(port, "/history?by=minute");
                bytes += static_cast<long long>(got);
                if (got > 100000) ++answered;
                else ++refused;
            }
        });
    }
    std::vector<double> lateMs;
    for (auto _ : state) {
        auto due = Clock::now();
        for (int k = 1; k <= 100; ++k) {
            due += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(due);
            s->Publish(Figures(k));
            lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            peak = std::max(peak.load(), ResidentKiB());
        }
    }
    stop = true;
    for (auto &t : clients) t.join();
    std::sort(lateMs.begin(), lateMs.end());
    state.counters["rss_growth_max_MiB"] = static_cast<double>(peak - before) / 1024.0;
    state.counters["late_max_ms"] = lateMs.back();
    state.counters["late_median_ms"] = lateMs[lateMs.size() / 2];
    state.counters["answers_per_s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
    state.counters["busy_503"] = static_cast<double>(refused);
    state.counters["answer_KiB"] = answered ? static_cast<double>(bytes) / 1024.0 / static_cast<double>(answered + refused) : 0.0;
}
BENCHMARK(BM_HistoryUnderParallelQueries)->Arg(1)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // the history's database driver is a plug-in
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
