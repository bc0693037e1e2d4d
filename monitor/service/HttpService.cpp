#include "monitor/service/HttpService.h"

#include "monitor/service/DevicesServing.h"
#include "monitor/service/ProcessMetrics.h"
#include "monitor/web/WebPage.h"

#include <microhttpd.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// The texts of one tick, built once by the tick and shared by every answer until the next one.
struct Snapshot {
    std::uint64_t Generation = 0;
    QByteArray Status;  // JSON + line feed
    QByteArray Metrics;
    QByteArray Event;   // the same JSON as one "status" event
};

// One open /events stream. It remembers the last tick it sent and holds at most one event, so
// a stream that cannot keep up skips ticks instead of growing a queue.
struct Stream {
    HttpService::Impl *Owner = nullptr;
    std::uint64_t Seen = 0;
    std::uint64_t SeenEvent = 0; // the last of the other events (alerts) this stream has taken
    std::uint64_t SeenDevices = 0; // the last devices event it has taken
    QByteArray Pending;
    qsizetype Offset = 0;
    int Fd = -1; // the library's socket, only looked at
};

// One accepted connection, from the accept to the library's close. `Fd` is a duplicate of the
// library's descriptor: the socket can be shut down through it at a deadline without ever
// touching a number the library has closed and the system has handed out again.
struct Conn {
    int Fd = -1;
    QByteArray Address;
    bool Limited = true;      // counts against the per-address limit
    bool FirstHead = true;    // no request of this connection has been read yet
    bool HeadDone = false;    // the current request's head has been read
    bool Reaped = false;      // shut down at its deadline
    bool Stream = false;
    bool Probe = false;       // the service's own check: takes no client's place
    Clock::time_point HeadSince;
};

// A refused connection: the 503 is written, and what the client still sends is read and dropped
// until it closes (or briefly), so the close does not reset the connection before the client
// has read the answer.
struct Lingering {
    int Fd;
    Clock::time_point Until;
};

// Where a request stands between the library's calls: its head seen (answered at the next
// call, so the connection can be kept alive), or answered already (a body is being discarded).
char g_requestSeen, g_requestAnswered;

// A POST request whose body is being read: what has come so far. Freed when the request ends.
struct PostBody {
    QByteArray Data;
    bool Answered = false;
};

using TokenHash = std::array<unsigned char, crypto_generichash_BYTES>;

TokenHash HashToken(const QByteArray &token)
{
    TokenHash h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char *>(token.constData()),
                       static_cast<unsigned long long>(token.size()), nullptr, 0);
    return h;
}

// The peer's address as one text per host: an IPv4 client of a dual-stack socket is its IPv4
// address.
QByteArray AddressText(const sockaddr_storage &a)
{
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) ::inet_ntop(AF_INET, v6.s6_addr + 12, buf, sizeof buf);
        else ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    return QByteArray(buf);
}

// An endpoint as one text, port included: "127.0.0.1:40123".
QByteArray EndpointText(const sockaddr_storage &a)
{
    const in_port_t port = a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                                                  : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
    return AddressText(a) + ':' + QByteArray::number(ntohs(port));
}

// An answer the service writes itself, before the library has the connection.
QByteArray OwnAnswer(const char *statusLine, const QByteArray &text, const QByteArray &extraHeaders = {})
{
    const QByteArray body = text + '\n';
    return "HTTP/1.1 " + QByteArray(statusLine) + "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n" +
           extraHeaders + "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray &BusyAnswer()
{
    static const QByteArray a = OwnAnswer("503 Service Unavailable", "The service is busy; try again shortly.", "Retry-After: 5\r\n");
    return a;
}

const QByteArray &HeadTimeoutAnswer()
{
    static const QByteArray a = OwnAnswer("408 Request Timeout", "The request took too long to come.");
    return a;
}

// A log line per kind of refusal at most once a minute; the ones held back are counted into the
// next.
class RateLimitedLog {
public:
    void Hit(const std::function<void(const QString &)> &log, const QString &line)
    {
        const auto now = Clock::now();
        if (logged_ && now - last_ < std::chrono::seconds(60)) {
            ++held_;
            return;
        }
        if (log) log(held_ ? QStringLiteral("%1 (and %2 more since the last report)").arg(line).arg(held_) : line);
        logged_ = true;
        last_ = now;
        held_ = 0;
    }

private:
    bool logged_ = false;
    Clock::time_point last_;
    unsigned long held_ = 0;
};

// Counting gate of an endpoint's concurrent answers.
struct Gate {
    unsigned Max = 0;
    unsigned Running = 0;
    std::mutex Lock;
    std::condition_variable Freed;
};

} // namespace

struct HttpService::Impl {
    ServiceIdentity Identity;
    ServiceLimits Limits;
    std::optional<TokenHash> Token;
    struct Endpoint {
        ServiceHandler Handler;
        std::shared_ptr<tarnwick::Gate> Limit;
    };
    std::map<QString, Endpoint> Endpoints;
    struct PostEndpoint {
        ServiceHandler Handler;
        std::size_t MaxBody = 0;
        std::shared_ptr<tarnwick::Gate> Limit;
    };
    std::map<QString, PostEndpoint> Posts;
    std::size_t DeviceMetricsTop = kDeviceMetricsDefault;
    std::function<void(const QString &)> LogLine;
    MHD_Daemon *Daemon = nullptr;
    QString LastLog; // the library's last complaint, for the start-up error

    std::mutex Lock; // guards the members below; never held while waiting on a client
    std::condition_variable NewTick;
    std::shared_ptr<const Snapshot> Latest;
    // Events other than the tick's (alerts): rare and each one matters, so a stream is sent every
    // one it has not seen rather than only the newest; the last few are kept for slow streams.
    static constexpr std::size_t kKeptEvents = 32;
    std::deque<std::pair<std::uint64_t, QByteArray>> Events;
    std::uint64_t EventCount = 0;
    // The newest devices event and device families of /metrics: like the tick, only the newest
    // counts.
    std::uint64_t DevicesGeneration = 0;
    QByteArray DevicesEvent;
    QByteArray DevicesMetrics;
    bool Stopping = false;

    // The connections, from the accept thread to the library's threads; guarded by ConnLock.
    std::mutex ConnLock;
    std::unordered_set<Conn *> Conns;
    std::unordered_map<int, Conn *> Arriving; // handed over, not yet claimed by the library
    std::unordered_map<QByteArray, unsigned> PendingByAddress;
    unsigned StreamCount = 0;
    // The endpoint the service's own check connects from while one is under way (empty when
    // none), and how many of the connections are such checks.
    QByteArray ProbeFrom;
    std::size_t ProbeConns = 0;
    std::map<int, std::uint64_t> Answers; // by status
    RateLimitedLog FullLog, AddressLog, StreamLog, HeadLog;

    int ListenFd = -1;
    int WakeFd = -1;
    std::thread Acceptor;
    std::atomic<bool> AcceptorStop{false};
    sockaddr_storage SelfAddress{};
    socklen_t SelfAddressLength = 0;
    std::atomic<std::int64_t> LastSelfAnswerMs{0}; // steady clock, ms
    QByteArray SelfMark; // random, set at the start

    static std::int64_t NowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    }

    void Count(int status)
    {
        std::lock_guard lock(ConnLock);
        ++Answers[status];
    }

    WebPage Page; // GET / and its assets; the token exchanged for a session cookie
    bool Secure = false;
    QByteArray CertificatePem, KeyPem; // kept while the daemon runs: the library reads them then

    // A browser that exchanged the token for the page's session cookie is let in as well.
    bool Authorized(MHD_Connection *c) const
    {
        if (!Token) return true;
        if (const char *cookie = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_COOKIE);
            cookie && Page.HasSession(cookie))
            return true;
        return BearerAuthorized(c);
    }

    // Compares hashes of equal length with a constant-time comparison, so neither the token's
    // content nor its length shows in the answer time.
    bool BearerAuthorized(MHD_Connection *c) const
    {
        if (!Token) return true;
        const char *h = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        if (!h) return false;
        const QByteArray header(h);
        static const QByteArray scheme = "bearer ";
        if (header.size() <= scheme.size() || header.left(scheme.size()).toLower() != scheme) return false;
        const TokenHash given = HashToken(header.mid(scheme.size()).trimmed());
        return sodium_memcmp(given.data(), Token->data(), given.size()) == 0;
    }

    // A refusal closes its connection: a client without the token or with a bad request gets
    // one answer per connection, not a connection to keep.
    MHD_Result Answer(MHD_Connection *c, int status, const QByteArray &type, const QByteArray &body,
                      std::initializer_list<std::pair<const char *, const char *>> headers = {})
    {
        MHD_Response *resp = MHD_create_response_from_buffer(static_cast<size_t>(body.size()),
                                                             const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
        if (!resp) return MHD_NO;
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type.constData());
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        for (const auto &[k, v] : WebPage::CommonHeaders()) MHD_add_response_header(resp, k.constData(), v.constData());
        for (const auto &[k, v] : headers) MHD_add_response_header(resp, k, v);
        if (status >= 400) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(status), resp);
        MHD_destroy_response(resp);
        if (!SelfCheck(c)) Count(status);
        return r;
    }

    MHD_Result Plain(MHD_Connection *c, int status, const char *text,
                     std::initializer_list<std::pair<const char *, const char *>> headers = {})
    {
        return Answer(c, status, "text/plain; charset=utf-8", QByteArray(text) + '\n', headers);
    }

    // The service's own request, which the request counts leave out (an operator watching the
    // rate of 401s should see the clients', not a steady one of its own).
    bool SelfCheck(MHD_Connection *c) const
    {
        const char *mark = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "X-Tarnwick-Check");
        return mark && SelfMark == mark;
    }

    static Conn *ConnOf(MHD_Connection *c)
    {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Conn *>(info->socket_context) : nullptr;
    }

    MHD_Result OpenStream(MHD_Connection *c)
    {
        bool room = false;
        {
            std::lock_guard lock(ConnLock);
            room = StreamCount < Limits.Streams;
            if (room) {
                ++StreamCount;
                if (Conn *conn = ConnOf(c)) conn->Stream = true;
            } else {
                StreamLog.Hit(LogLine, QStringLiteral("refused an event stream: %1 streams are open").arg(StreamCount));
            }
        }
        if (!room)
            return Plain(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many event streams are open; try again shortly.",
                         {{MHD_HTTP_HEADER_RETRY_AFTER, "10"}});
        // The kernel's buffer of a stream is kept small, so a client that stops reading holds a
        // few ticks' worth, not megabytes, and then skips to the newest tick.
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            const int size = 32 * 1024;
            ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        auto *s = new Stream;
        s->Owner = this;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) s->Fd = info->connect_fd;
        {
            std::lock_guard lock(Lock);
            s->SeenEvent = EventCount; // a new stream starts with what happens from now on
        }
        // The client reconnects after 2 s when the stream breaks.
        s->Pending = "retry: 2000\n\n";
        MHD_Response *resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, s, &Impl::FreeStream);
        if (!resp) {
            delete s;
            std::lock_guard lock(ConnLock);
            --StreamCount;
            return MHD_NO;
        }
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        const MHD_Result r = MHD_queue_response(c, MHD_HTTP_OK, resp);
        MHD_destroy_response(resp); // the stream is freed with the response
        Count(MHD_HTTP_OK);
        return r;
    }

    // Runs on the stream's own thread, which waits here for the next tick.
    static ssize_t ReadStream(void *cls, uint64_t, char *buf, size_t max)
    {
        auto *s = static_cast<Stream *>(cls);
        Impl *d = s->Owner;
        std::unique_lock lock(d->Lock);
        if (s->Offset >= s->Pending.size()) {
            // In steps, looking at the socket in between: a client that has gone frees its place
            // at once, not at the next tick.
            const auto ready = [&] {
                return d->Stopping || (d->Latest && d->Latest->Generation != s->Seen) || d->EventCount != s->SeenEvent ||
                       d->DevicesGeneration != s->SeenDevices;
            };
            bool fresh = false;
            for (int step = 0; step < 60 && !fresh; ++step) {
                fresh = d->NewTick.wait_for(lock, std::chrono::milliseconds(250), ready);
                if (fresh || s->Fd < 0) continue;
                pollfd p{s->Fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            if (d->Stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            if (!fresh) {
                // A comment line now and then keeps the connection known to be alive while
                // no tick comes.
                s->Pending = ": waiting for a tick\n\n";
                s->Offset = 0;
            } else {
                s->Pending.clear();
                s->Offset = 0;
                for (const auto &[number, event] : d->Events)
                    if (number > s->SeenEvent) s->Pending += event;
                s->SeenEvent = d->EventCount;
                if (d->DevicesGeneration != s->SeenDevices) {
                    s->Pending += d->DevicesEvent;
                    s->SeenDevices = d->DevicesGeneration;
                }
                if (d->Latest && d->Latest->Generation != s->Seen) {
                    s->Pending += d->Latest->Event;
                    s->Seen = d->Latest->Generation;
                }
            }
        }
        const size_t n = std::min(max, static_cast<size_t>(s->Pending.size() - s->Offset));
        std::memcpy(buf, s->Pending.constData() + s->Offset, n);
        s->Offset += static_cast<qsizetype>(n);
        return static_cast<ssize_t>(n);
    }

    static void FreeStream(void *cls)
    {
        auto *s = static_cast<Stream *>(cls);
        {
            std::lock_guard lock(s->Owner->ConnLock);
            --s->Owner->StreamCount;
        }
        delete s;
    }

    static MHD_Result Handle(void *cls, MHD_Connection *c, const char *url, const char *method, const char *version,
                             const char *uploadData, size_t *uploadSize, void **requestState)
    {
        auto *d = static_cast<Impl *>(cls);
        if (*requestState == nullptr) {
            *requestState = &g_requestSeen;
            {
                std::lock_guard lock(d->ConnLock);
                if (Conn *conn = ConnOf(c)) {
                    if (conn->Reaped) return MHD_NO; // its deadline passed: already answered 408
                    conn->HeadDone = true;
                    if (conn->FirstHead) {
                        conn->FirstHead = false;
                        if (conn->Limited) d->DropPending(conn->Address);
                    }
                }
            }
            // HTTP/1.1 requires Host; the library lets a request without it through.
            if (std::strcmp(version, MHD_HTTP_VERSION_1_1) == 0 &&
                !MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST)) {
                *requestState = &g_requestAnswered;
                return d->Plain(c, MHD_HTTP_BAD_REQUEST, "An HTTP/1.1 request needs a Host header.");
            }
            if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
                const auto post = d->Posts.find(QString::fromUtf8(url));
                if (post != d->Posts.end()) return d->BeginPost(c, post->second, requestState);
            }
            // A request with a body is answered before its body is read; the body is never
            // taken in, and the connection closes after the answer. One without is answered at
            // the next call: the library keeps only such a connection alive.
            const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            const bool body = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                              (length && std::strcmp(length, "0") != 0);
            if (!body) return MHD_YES;
            *requestState = &g_requestAnswered;
            return d->Route(c, url, method);
        }
        if (*requestState == &g_requestAnswered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (*requestState != &g_requestSeen)
            return d->ContinuePost(c, url, *static_cast<PostBody *>(*requestState), uploadData, uploadSize);
        *requestState = &g_requestAnswered;
        *uploadSize = 0;
        return d->Route(c, url, method);
    }

    // A keep-alive connection waits for its next request under the same deadline.
    static void Completed(void *cls, MHD_Connection *c, void **requestState, MHD_RequestTerminationCode)
    {
        auto *d = static_cast<Impl *>(cls);
        if (requestState && *requestState && *requestState != &g_requestSeen && *requestState != &g_requestAnswered) {
            delete static_cast<PostBody *>(*requestState);
            *requestState = nullptr;
        }
        std::lock_guard lock(d->ConnLock);
        if (Conn *conn = ConnOf(c); conn && !conn->Stream) {
            conn->HeadDone = false;
            conn->HeadSince = Clock::now();
        }
    }

    static void Notify(void *cls, MHD_Connection *c, void **context, MHD_ConnectionNotificationCode code)
    {
        auto *d = static_cast<Impl *>(cls);
        std::lock_guard lock(d->ConnLock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (!info) return;
            const auto it = d->Arriving.find(info->connect_fd);
            if (it == d->Arriving.end()) return;
            *context = it->second;
            d->Arriving.erase(it);
        } else if (auto *conn = static_cast<Conn *>(*context)) {
            d->Release(conn);
            *context = nullptr;
        }
    }

    // With ConnLock held.
    void DropPending(const QByteArray &address)
    {
        const auto it = PendingByAddress.find(address);
        if (it != PendingByAddress.end() && --it->second == 0) PendingByAddress.erase(it);
    }

    // With ConnLock held. The connection's count drops the moment the library closes it.
    void Release(Conn *conn)
    {
        if (conn->FirstHead && conn->Limited) DropPending(conn->Address);
        if (conn->Probe) --ProbeConns;
        Conns.erase(conn);
        if (conn->Fd >= 0) ::close(conn->Fd);
        delete conn;
    }

    // The page's own requests (its assets, open to all since they hold no figures, and the
    // exchange of the token for a cookie) are answered by the page.
    std::optional<MHD_Result> ServePage(MHD_Connection *c, const char *url, const char *method)
    {
        PageRequest req;
        req.Method = method;
        req.Path = QString::fromUtf8(url);
        req.Header = [c](const char *name) { return QByteArray(MHD_lookup_connection_value(c, MHD_HEADER_KIND, name)); };
        req.Secure = Secure;
        req.TokenNeeded = Token.has_value();
        req.BearerValid = BearerAuthorized(c);
        const std::optional<PageAnswer> a = Page.Answer(req);
        if (!a) return std::nullopt;
        MHD_Response *resp = MHD_create_response_from_buffer(static_cast<size_t>(a->Body.size()),
                                                             const_cast<char *>(a->Body.constData()), MHD_RESPMEM_MUST_COPY);
        if (!resp) return MHD_NO;
        if (a->Status != MHD_HTTP_NOT_MODIFIED) MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a->ContentType.constData());
        for (const auto &[k, v] : WebPage::CommonHeaders()) MHD_add_response_header(resp, k.constData(), v.constData());
        for (const auto &[k, v] : a->Headers) MHD_add_response_header(resp, k.constData(), v.constData());
        const MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(a->Status), resp);
        MHD_destroy_response(resp);
        return r;
    }

    MHD_Result Route(MHD_Connection *c, const char *url, const char *method)
    {
        if (const std::optional<MHD_Result> page = ServePage(c, url, method)) return *page;
        if (!Authorized(c))
            return Plain(c, MHD_HTTP_UNAUTHORIZED, "An access token is needed.", {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"}});
        const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (Posts.count(QString::fromUtf8(url)))
            return Plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only POST is answered here.", {{MHD_HTTP_HEADER_ALLOW, "POST"}});
        if (!get) return Plain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Only GET and HEAD are answered.", {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
        const QString path = QString::fromUtf8(url);
        if (path == QLatin1String("/events")) return OpenStream(c);
        if (path == QLatin1String("/status") || path == QLatin1String("/metrics")) {
            std::shared_ptr<const Snapshot> snap;
            {
                std::lock_guard lock(Lock);
                snap = Latest;
            }
            if (!snap) return Plain(c, MHD_HTTP_SERVICE_UNAVAILABLE, "No tick yet.", {{MHD_HTTP_HEADER_RETRY_AFTER, "1"}});
            if (path == QLatin1String("/status")) return Answer(c, MHD_HTTP_OK, "application/json", snap->Status);
            QByteArray devices;
            {
                std::lock_guard lock(Lock);
                devices = DevicesMetrics;
            }
            return Answer(c, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", snap->Metrics + devices + ServiceMetrics());
        }
        const auto it = Endpoints.find(path);
        if (it == Endpoints.end()) return Plain(c, MHD_HTTP_NOT_FOUND, "Not found.");
        ServiceRequest req;
        req.Path = path;
        MHD_get_connection_values(
            c, MHD_GET_ARGUMENT_KIND,
            [](void *q, MHD_ValueKind, const char *key, const char *value) -> MHD_Result {
                static_cast<QMap<QString, QString> *>(q)->insert(QString::fromUtf8(key), QString::fromUtf8(value ? value : ""));
                return MHD_YES;
            },
            &req.Query);
        return Gated(c, it->second.Limit.get(), it->second.Handler, req);
    }

    // Runs an added endpoint's handler within its bound of concurrent answers.
    MHD_Result Gated(MHD_Connection *c, Gate *gate, const ServiceHandler &handler, const ServiceRequest &req)
    {
        if (gate) {
            std::unique_lock lock(gate->Lock);
            if (!gate->Freed.wait_for(lock, std::chrono::seconds(2), [gate] { return gate->Running < gate->Max; }))
                return Plain(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many such requests at once; try again shortly.",
                             {{MHD_HTTP_HEADER_RETRY_AFTER, "2"}});
            ++gate->Running;
            // This thread serves only this connection: it stays at the lower priority, which the
            // system does not let a program take back.
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        }
        const ServiceReply reply = handler(req);
        if (gate) {
            {
                std::lock_guard lock(gate->Lock);
                --gate->Running;
            }
            gate->Freed.notify_one();
        }
        return Answer(c, reply.Status, reply.ContentType, reply.Body);
    }

    // "Content-Type: application/json", with parameters or without.
    static bool JsonContent(MHD_Connection *c)
    {
        const char *type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        return type && QByteArray(type).split(';').front().trimmed().toLower() == "application/json";
    }

    // An Origin header names the service as the Host header does (its scheme, host and port;
    // a default port may be left out of either). No Origin: a program, not a browser's page.
    bool SameOrigin(MHD_Connection *c) const
    {
        const char *origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
        if (!origin) return true;
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
        if (!host) return false;
        const QByteArray scheme = Secure ? "https://" : "http://";
        const QByteArray given = QByteArray(origin).trimmed().toLower();
        if (!given.startsWith(scheme)) return false;
        const auto authority = [this](QByteArray a) {
            const QByteArray defaultPort = Secure ? ":443" : ":80";
            if (a.endsWith(defaultPort)) a.chop(defaultPort.size());
            return a;
        };
        const QByteArray from = given.mid(scheme.size());
        return !from.isEmpty() && !from.contains('/') && authority(from) == authority(QByteArray(host).trimmed().toLower());
    }

    // The head of a POST to an added endpoint: refused at once when it breaks a rule (the body is
    // then never read and the connection closes), else its body is read under the head's deadline.
    MHD_Result BeginPost(MHD_Connection *c, const PostEndpoint &e, void **requestState)
    {
        *requestState = &g_requestAnswered;
        if (!Authorized(c))
            return Plain(c, MHD_HTTP_UNAUTHORIZED, "An access token is needed.", {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer"}});
        if (!JsonContent(c))
            return Plain(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "A request here is sent as \"Content-Type: application/json\".");
        if (!SameOrigin(c)) return Plain(c, MHD_HTTP_FORBIDDEN, "This request does not come from the service's own page.");
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (!length || MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return Plain(c, MHD_HTTP_LENGTH_REQUIRED, "A request here needs a Content-Length.");
        const QByteArray lengthText = QByteArray(length).trimmed();
        bool ok = !lengthText.isEmpty() && lengthText.size() <= 9;
        for (const char ch : lengthText) ok = ok && std::isdigit(static_cast<unsigned char>(ch));
        if (!ok || lengthText.toULongLong() > e.MaxBody)
            return Plain(c, MHD_HTTP_CONTENT_TOO_LARGE, "The request's body is too large.");
        {
            std::lock_guard lock(ConnLock);
            if (Conn *conn = ConnOf(c)) conn->HeadDone = false; // the deadline runs on over the body
        }
        *requestState = new PostBody;
        return MHD_YES;
    }

    // The body's pieces as they come, then (the last call, with no data) the answer.
    MHD_Result ContinuePost(MHD_Connection *c, const char *url, PostBody &body, const char *data, size_t *size)
    {
        const auto it = Posts.find(QString::fromUtf8(url));
        if (*size) {
            // The library keeps to the Content-Length, which is within the bound; the bound holds
            // whatever it does.
            if (!body.Answered && it != Posts.end() && static_cast<std::size_t>(body.Data.size()) + *size <= it->second.MaxBody)
                body.Data.append(data, static_cast<qsizetype>(*size));
            *size = 0;
            return MHD_YES;
        }
        if (body.Answered) return MHD_YES;
        body.Answered = true;
        {
            std::lock_guard lock(ConnLock);
            if (Conn *conn = ConnOf(c)) conn->HeadDone = true;
        }
        if (it == Posts.end()) return Plain(c, MHD_HTTP_NOT_FOUND, "Not found.");
        ServiceRequest req;
        req.Path = it->first;
        req.Body = body.Data;
        return Gated(c, it->second.Limit.get(), it->second.Handler, req);
    }

    // What changes between ticks: the service's own counts and the process's figures, taken at
    // the scrape.
    QByteArray ServiceMetrics()
    {
        QByteArray out;
        std::map<int, std::uint64_t> answers;
        std::size_t connections;
        {
            std::lock_guard lock(ConnLock);
            answers = Answers;
            connections = Conns.size() - ProbeConns + WaitingCount.load();
        }
        out += "# HELP tarnwick_http_requests_total Requests answered by the service, by status code, its refusals at "
               "the limits included.\n# TYPE tarnwick_http_requests_total counter\n";
        for (const auto &[code, n] : answers)
            out += "tarnwick_http_requests_total{code=\"" + QByteArray::number(code) + "\"} " + QByteArray::number(qulonglong(n)) + '\n';
        out += "# HELP tarnwick_http_connections Connections open to the service, event streams included.\n"
               "# TYPE tarnwick_http_connections gauge\ntarnwick_http_connections " + QByteArray::number(qulonglong(connections)) + '\n';
        out += ProcessMetricsText();
        return out;
    }

    static void Log(void *cls, const char *fmt, va_list ap)
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        static_cast<Impl *>(cls)->LastLog = QString::fromLocal8Bit(buf).trimmed();
    }

    // Writes a refusal without waiting and keeps the socket a moment to read what the client
    // sends.
    void Refuse(int fd, int status, const QByteArray &answer, std::vector<Lingering> &lingering)
    {
        (void)::send(fd, answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        Count(status);
        if (lingering.size() >= 64) {
            ::close(fd);
            return;
        }
        lingering.push_back({fd, Clock::now() + std::chrono::seconds(2)});
    }

    // A connection accepted and held here until its request line has come whole: a client that
    // trickles it holds no thread of the library, and a line that is no HTTP request line gets
    // its 400 (the library would close without a word).
    struct Waiting {
        int Fd;
        sockaddr_storage Peer;
        socklen_t Length;
        QByteArray Address;
        bool Limited;
        Clock::time_point Since;
        bool Probe = false;
    };
    std::vector<Waiting> WaitingList; // the accept thread's own
    std::atomic<unsigned> WaitingCount{0}; // the clients among them

    // With ConnLock held: the waiting connections that are clients, not the service's own check.
    unsigned ClientsWaiting() const
    {
        return static_cast<unsigned>(std::count_if(WaitingList.begin(), WaitingList.end(), [](const Waiting &w) { return !w.Probe; }));
    }

    void AcceptOne(int fd, const sockaddr_storage &peer, socklen_t length, std::vector<Lingering> &lingering)
    {
        const QByteArray address = AddressText(peer);
        bool limited = address != "127.0.0.1" && address != "::1";
        bool refused = true;
        {
            std::lock_guard lock(ConnLock);
            // The service's own check is let in past the limits: at the limit it would otherwise
            // take the place of a client that comes a moment later.
            const bool probe = !ProbeFrom.isEmpty() && EndpointText(peer) == ProbeFrom;
            if (probe) limited = false;
            const std::size_t open = Conns.size() - ProbeConns + ClientsWaiting();
            const auto pending = PendingByAddress.find(address);
            if (probe) {
                refused = false;
                WaitingList.push_back({fd, peer, length, address, false, Clock::now(), true});
            } else if (open >= Limits.Connections) {
                FullLog.Hit(LogLine, QStringLiteral("refused a connection from %1: %2 connections are open")
                                         .arg(QString::fromLatin1(address))
                                         .arg(open));
            } else if (limited && pending != PendingByAddress.end() && pending->second >= Limits.PendingPerAddress) {
                AddressLog.Hit(LogLine, QStringLiteral("refused a connection from %1: %2 of its requests are still incomplete")
                                            .arg(QString::fromLatin1(address))
                                            .arg(pending->second));
            } else {
                refused = false;
                if (limited) ++PendingByAddress[address];
                WaitingList.push_back({fd, peer, length, address, limited, Clock::now()});
                WaitingCount = ClientsWaiting();
            }
        }
        if (refused) {
            Refuse(fd, MHD_HTTP_SERVICE_UNAVAILABLE, BusyAnswer(), lingering);
        }
    }

    // "METHOD SP TARGET SP HTTP/D.D": the shape of a request line, nothing more (the library
    // reads the request).
    static bool RequestLine(const QByteArray &line)
    {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) return false;
        static const QByteArray tokenChars = "!#$%&'*+-.^_`|~";
        for (const char c : parts[0])
            if (!std::isalnum(static_cast<unsigned char>(c)) && !tokenChars.contains(c)) return false;
        for (const char c : parts[1])
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
        const QByteArray &v = parts[2];
        return v.size() == 8 && v.startsWith("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
               std::isdigit(static_cast<unsigned char>(v[7]));
    }

    enum class Outcome { Waits, HandedOver, Closed };

    // Looks at what a waiting connection has sent so far, leaving it for the library.
    Outcome Examine(Waiting &w, std::vector<Lingering> &lingering)
    {
        char buf[8192];
        const ssize_t n = ::recv(w.Fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Waits;
        if (n <= 0) {
            ::close(w.Fd);
            return Outcome::Closed;
        }
        // Over TLS the first bytes are the handshake, not a request line: the library reads it.
        if (Secure) {
            HandOver(w);
            return Outcome::HandedOver;
        }
        // Empty lines before a request are allowed.
        qsizetype at = 0;
        const QByteArray got = QByteArray::fromRawData(buf, n);
        for (;;) {
            const qsizetype nl = got.indexOf('\n', at);
            if (nl < 0) break;
            QByteArray line = got.mid(at, nl - at);
            if (line.endsWith('\r')) line.chop(1);
            if (line.isEmpty()) {
                at = nl + 1;
                continue;
            }
            if (!RequestLine(line)) {
                static const QByteArray bad = OwnAnswer("400 Bad Request", "That is not an HTTP request line.");
                Refuse(w.Fd, MHD_HTTP_BAD_REQUEST, bad, lingering);
                return Outcome::Closed;
            }
            HandOver(w);
            return Outcome::HandedOver;
        }
        if (n == static_cast<ssize_t>(sizeof buf)) {
            static const QByteArray tooLong = OwnAnswer("414 URI Too Long", "The request line is too long.");
            Refuse(w.Fd, MHD_HTTP_URI_TOO_LONG, tooLong, lingering);
            return Outcome::Closed;
        }
        // Woken again only when more than this has come.
        const int more = static_cast<int>(n) + 1;
        ::setsockopt(w.Fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
        return Outcome::Waits;
    }

    void HandOver(const Waiting &w)
    {
        const int one = 1;
        ::setsockopt(w.Fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        auto *conn = new Conn;
        conn->Fd = ::fcntl(w.Fd, F_DUPFD_CLOEXEC, 0);
        conn->Address = w.Address;
        conn->Limited = w.Limited;
        conn->Probe = w.Probe;
        conn->HeadSince = w.Since;
        {
            std::lock_guard lock(ConnLock);
            // Counted once: out of the waiting ones as it joins the library's.
            if (!w.Probe && WaitingCount > 0) --WaitingCount;
            Conns.insert(conn);
            if (conn->Probe) ++ProbeConns;
            Arriving[w.Fd] = conn;
        }
        if (MHD_add_connection(Daemon, w.Fd, reinterpret_cast<const sockaddr *>(&w.Peer), w.Length) != MHD_YES) {
            // The library has closed the socket.
            std::lock_guard lock(ConnLock);
            const auto it = Arriving.find(w.Fd);
            if (it != Arriving.end() && it->second == conn) {
                Arriving.erase(it);
                Release(conn);
            }
        }
    }

    // Shuts down the connections whose request head is overdue; the library then sees the end
    // of the connection and closes it.
    void Reap()
    {
        const auto now = Clock::now();
        const auto limit = std::chrono::seconds(Limits.HeadSeconds);
        std::lock_guard lock(ConnLock);
        for (Conn *conn : Conns) {
            if (conn->HeadDone || conn->Reaped || conn->Fd < 0 || now - conn->HeadSince < limit) continue;
            conn->Reaped = true;
            if (conn->FirstHead) {
                const QByteArray &a = HeadTimeoutAnswer();
                (void)::send(conn->Fd, a.constData(), static_cast<size_t>(a.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
                Answers[MHD_HTTP_REQUEST_TIMEOUT]++;
                HeadLog.Hit(LogLine, QStringLiteral("closed a connection from %1: its request was not complete within %2 s")
                                         .arg(QString::fromLatin1(conn->Address))
                                         .arg(Limits.HeadSeconds));
            }
            ::shutdown(conn->Fd, SHUT_RDWR);
        }
    }

    void AcceptLoop()
    {
        std::vector<Lingering> lingering;
        std::vector<pollfd> fds;
        auto lastProbe = Clock::now() - std::chrono::seconds(10);
        std::thread probe;
        std::atomic<bool> probing{false};
        while (!AcceptorStop.load()) {
            fds.clear();
            fds.push_back({ListenFd, POLLIN, 0});
            fds.push_back({WakeFd, POLLIN, 0});
            for (const Lingering &l : lingering) fds.push_back({l.Fd, POLLIN, 0});
            const std::size_t waitingAt = fds.size();
            for (const Waiting &w : WaitingList) fds.push_back({w.Fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 250);
            if (fds[1].revents) {
                std::uint64_t v;
                [[maybe_unused]] const ssize_t drained = ::read(WakeFd, &v, sizeof v); // only wakes the loop
            }
            const auto now = Clock::now();
            // The waiting connections polled this round, then the new ones.
            std::vector<Waiting> still;
            for (std::size_t i = 0; i < WaitingList.size(); ++i) {
                Waiting &w = WaitingList[i];
                Outcome outcome = Outcome::Waits;
                if (fds[waitingAt + i].revents) outcome = Examine(w, lingering);
                if (outcome == Outcome::Waits && now - w.Since >= std::chrono::seconds(Limits.HeadSeconds)) {
                    {
                        std::lock_guard lock(ConnLock);
                        HeadLog.Hit(LogLine, QStringLiteral("closed a connection from %1: its request was not complete within %2 s")
                                                 .arg(QString::fromLatin1(w.Address))
                                                 .arg(Limits.HeadSeconds));
                    }
                    Refuse(w.Fd, MHD_HTTP_REQUEST_TIMEOUT, HeadTimeoutAnswer(), lingering);
                    outcome = Outcome::Closed;
                }
                if (outcome == Outcome::Waits) {
                    still.push_back(w);
                } else if (outcome == Outcome::Closed && w.Limited) {
                    // A connection handed over stays counted until its head is read.
                    std::lock_guard lock(ConnLock);
                    DropPending(w.Address);
                }
            }
            {
                std::lock_guard lock(ConnLock);
                WaitingList.swap(still);
                WaitingCount = ClientsWaiting();
            }
            if (fds[0].revents & POLLIN) {
                for (int batch = 0; batch < 64; ++batch) {
                    sockaddr_storage peer{};
                    socklen_t length = sizeof peer;
                    const int fd = ::accept4(ListenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    AcceptOne(fd, peer, length, lingering);
                }
            }
            std::vector<Lingering> kept;
            for (std::size_t i = 0; i < lingering.size(); ++i) {
                bool done = now >= lingering[i].Until;
                if (!done && 2 + i < waitingAt && fds[2 + i].revents) {
                    char sink[4096];
                    const ssize_t n = ::recv(lingering[i].Fd, sink, sizeof sink, MSG_DONTWAIT);
                    done = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (done) ::close(lingering[i].Fd);
                else kept.push_back(lingering[i]);
            }
            lingering.swap(kept);
            Reap();
            if (now - lastProbe >= std::chrono::seconds(2) && !probing.load()) {
                lastProbe = now;
                if (probe.joinable()) probe.join();
                probing = true;
                probe = std::thread([this, &probing] {
                    if (SelfRequest()) LastSelfAnswerMs = NowMs();
                    probing = false;
                });
            }
        }
        if (probe.joinable()) probe.join();
        for (const Lingering &l : lingering) ::close(l.Fd);
        std::lock_guard lock(ConnLock);
        for (const Waiting &w : WaitingList) ::close(w.Fd);
        WaitingList.clear();
        WaitingCount = 0;
    }

    // One HEAD /status over the service's own address: any answer within 2 s will do (401 with a
    // token, 503 before the first tick), as it proves the accept path and a request thread.
    bool SelfRequest()
    {
        const int fd = ::socket(SelfAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        // From a port of its own, told to the acceptor before the connection comes, so that the
        // check is known for what it is.
        sockaddr_storage from = SelfAddress;
        if (from.ss_family == AF_INET) reinterpret_cast<sockaddr_in &>(from).sin_port = 0;
        else reinterpret_cast<sockaddr_in6 &>(from).sin6_port = 0;
        socklen_t fromLength = SelfAddressLength;
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), SelfAddressLength) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&from), &fromLength) != 0) {
            ::close(fd);
            return false;
        }
        {
            std::lock_guard lock(ConnLock);
            ProbeFrom = EndpointText(from);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        // In short steps, so a stop does not wait for the deadline.
        auto wait = [&](short events) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0 || AcceptorStop.load()) return false;
                pollfd p{fd, events, 0};
                if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50))) > 0) return true;
            }
        };
        bool ok = false;
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&SelfAddress), SelfAddressLength) == 0 ||
            (errno == EINPROGRESS && wait(POLLOUT))) {
            const QByteArray req = "HEAD /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Tarnwick-Check: " + SelfMark + "\r\n\r\n";
            if (::send(fd, req.constData(), static_cast<size_t>(req.size()), MSG_NOSIGNAL) == req.size()) {
                char buf[16];
                std::size_t got = 0;
                bool peerClosed = false;
                while (got < 9 && wait(POLLIN)) {
                    const ssize_t n = ::recv(fd, buf + got, 9 - got, 0);
                    peerClosed = n == 0;
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                // Over TLS a plain request gets the library's refusal of the handshake (an alert or
                // a close): that still proves the accept path and the library's threads answer.
                ok = Secure ? got > 0 || peerClosed : got == 9 && std::memcmp(buf, "HTTP/1.1 ", 9) == 0;
            }
        }
        ::close(fd);
        std::lock_guard lock(ConnLock);
        ProbeFrom.clear();
        return ok;
    }
};

std::optional<ListenAddress> ParseListenAddress(const QString &text)
{
    const QString t = text.trimmed();
    QString host;
    QString port = t;
    if (t.startsWith('[')) {
        const qsizetype close = t.indexOf(QLatin1String("]:"));
        if (close < 0) return std::nullopt;
        host = t.mid(1, close - 1);
        port = t.mid(close + 2);
    } else if (const qsizetype colon = t.lastIndexOf(':'); colon >= 0) {
        host = t.left(colon);
        port = t.mid(colon + 1);
        if (host.contains(':')) return std::nullopt; // an IPv6 address needs its brackets
    }
    bool ok = false;
    const uint p = port.toUInt(&ok);
    if (!ok || p > 65535 || port.isEmpty() || !port.front().isDigit()) return std::nullopt;
    ListenAddress a;
    a.Port = static_cast<quint16>(p);
    if (host.isEmpty()) {
        a.Address = QHostAddress(QHostAddress::LocalHost);
    } else {
        a.Address = QHostAddress(host);
        if (a.Address.isNull() || !a.Address.scopeId().isEmpty()) return std::nullopt;
    }
    return a;
}

HttpService::HttpService(ServiceIdentity identity, ServiceLimits limits) : d(std::make_unique<Impl>())
{
    d->Identity = std::move(identity);
    d->Limits = limits;
}

HttpService::~HttpService()
{
    Stop();
}

void HttpService::SetToken(const QString &token)
{
    if (sodium_init() < 0) std::abort();
    if (token.isEmpty()) d->Token.reset();
    else d->Token = HashToken(token.toUtf8());
}

bool HttpService::SetTls(const QByteArray &certificatePem, const QByteArray &keyPem, QString &error)
{
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        error = QStringLiteral("this build of libmicrohttpd cannot serve TLS");
        return false;
    }
    // The library takes C strings.
    d->CertificatePem = certificatePem + '\0';
    d->KeyPem = keyPem + '\0';
    d->Secure = true;
    return true;
}

void HttpService::AddEndpoint(const QString &path, ServiceHandler handler, unsigned concurrent)
{
    std::shared_ptr<Gate> gate;
    if (concurrent) {
        gate = std::make_shared<Gate>();
        gate->Max = concurrent;
    }
    d->Endpoints[path] = {std::move(handler), std::move(gate)};
}

void HttpService::AddPostEndpoint(const QString &path, ServiceHandler handler, std::size_t maxBody)
{
    auto gate = std::make_shared<Gate>();
    gate->Max = 1;
    d->Posts[path] = {std::move(handler), maxBody, std::move(gate)};
}

void HttpService::SetDeviceMetrics(std::size_t top)
{
    d->DeviceMetricsTop = top;
}

void HttpService::SetLog(std::function<void(const QString &)> log)
{
    d->LogLine = std::move(log);
}

bool HttpService::Start(const ListenAddress &where, QString &error)
{
    if (d->Daemon) return true;
    const bool v6 = where.Address.protocol() == QAbstractSocket::IPv6Protocol;
    const QString shown = v6 ? QStringLiteral("[%1]:%2").arg(where.Address.toString()).arg(where.Port)
                             : QStringLiteral("%1:%2").arg(where.Address.toString()).arg(where.Port);
    if (!where.Address.isLoopback() && !d->Token) {
        error = QStringLiteral("listening on %1 needs an access token (\"token\" in section [Service] of "
                               "tarnwick.ini); only a loopback address may be served without one")
                    .arg(shown);
        return false;
    }
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(where.Port);
        const Q_IPV6ADDR a = where.Address.toIPv6Address();
        std::memcpy(&sa->sin6_addr, a.c, sizeof a.c);
        length = sizeof(sockaddr_in6);
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(where.Port);
        sa->sin_addr.s_addr = htonl(where.Address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // "All addresses" means IPv4 too, as most servers take it; a system that allows no dual-stack
    // socket keeps IPv6 only.
    if (v6 && where.Address == QHostAddress(QHostAddress::AnyIPv6)) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || ::listen(fd, 128) != 0) {
        error = QStringLiteral("cannot listen on %1: %2").arg(shown, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    // The address the service asks itself on: its own, or loopback for an "all addresses" one.
    d->SelfAddressLength = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&d->SelfAddress), &d->SelfAddressLength);
    if (v6 && where.Address == QHostAddress(QHostAddress::AnyIPv6))
        reinterpret_cast<sockaddr_in6 &>(d->SelfAddress).sin6_addr = in6addr_loopback;
    else if (!v6 && where.Address == QHostAddress(QHostAddress::AnyIPv4))
        reinterpret_cast<sockaddr_in &>(d->SelfAddress).sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // A thread per connection: an event stream waits for the next tick on its own thread, and
    // the connection limit bounds the threads. The library's own limit lies above the service's,
    // which is counted from the library's close, so it never refuses in silence.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_AUTO | MHD_USE_ERROR_LOG |
                           MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC;
    // TLS when a certificate was given; otherwise the list is empty.
    MHD_OptionItem tls[] = {{MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}, {MHD_OPTION_END, 0, nullptr}};
    if (d->Secure) {
        flags |= MHD_USE_TLS;
        tls[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(d->CertificatePem.constData())};
        tls[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(d->KeyPem.constData())};
    }
    d->Stopping = false;
    d->LastLog.clear();
    d->Daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::Handle, d.get(),
        MHD_OPTION_CONNECTION_LIMIT, d->Limits.Connections * 2 + 16,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, d->Limits.RequestBytes,
        MHD_OPTION_CONNECTION_TIMEOUT, d->Limits.IdleSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(256 * 1024),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, d.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, d.get(),
        MHD_OPTION_EXTERNAL_LOGGER, &Impl::Log, d.get(),
        MHD_OPTION_ARRAY, tls,
        MHD_OPTION_END);
    if (!d->Daemon) {
        error = QStringLiteral("cannot listen on %1%2").arg(shown, d->LastLog.isEmpty() ? QString() : ": " + d->LastLog);
        ::close(fd);
        return false;
    }
    d->ListenFd = fd;
    d->WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    unsigned char mark[16];
    if (sodium_init() < 0) std::abort();
    randombytes_buf(mark, sizeof mark);
    d->SelfMark = QByteArray(reinterpret_cast<const char *>(mark), sizeof mark).toHex();
    d->AcceptorStop = false;
    d->LastSelfAnswerMs = Impl::NowMs();
    d->Acceptor = std::thread([this] { d->AcceptLoop(); });
    return true;
}

void HttpService::Stop()
{
    if (!d->Daemon) return;
    d->AcceptorStop = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(d->WakeFd, &one, sizeof one); // an eventfd write of 8 bytes does not fail short
    if (d->Acceptor.joinable()) d->Acceptor.join();
    ::close(d->ListenFd);
    ::close(d->WakeFd);
    d->ListenFd = d->WakeFd = -1;
    {
        // Waiting streams end, so their threads can be joined.
        std::lock_guard lock(d->Lock);
        d->Stopping = true;
    }
    d->NewTick.notify_all();
    MHD_stop_daemon(d->Daemon);
    d->Daemon = nullptr;
    std::lock_guard lock(d->ConnLock);
    // What the library never claimed or never reported closed.
    for (const auto &entry : d->Arriving) d->Conns.insert(entry.second);
    d->Arriving.clear();
    for (Conn *conn : d->Conns) {
        ::close(conn->Fd);
        delete conn;
    }
    d->Conns.clear();
    d->PendingByAddress.clear();
}

quint16 HttpService::Port() const
{
    if (d->ListenFd < 0) return 0;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(d->ListenFd, reinterpret_cast<sockaddr *>(&a), &length) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port : reinterpret_cast<sockaddr_in &>(a).sin_port);
}

bool HttpService::Responsive() const
{
    if (!d->Daemon) return true;
    return Impl::NowMs() - d->LastSelfAnswerMs.load() < 7000;
}

void HttpService::Publish(const TickResult &r)
{
    auto snap = std::make_shared<Snapshot>();
    snap->Status = StatusJson(r, d->Identity);
    snap->Event = "event: status\ndata: " + snap->Status + "\n\n";
    snap->Status += '\n';
    snap->Metrics = MetricsText(r, d->Identity);
    {
        std::lock_guard lock(d->Lock);
        snap->Generation = d->Latest ? d->Latest->Generation + 1 : 1;
        d->Latest = std::move(snap);
    }
    d->NewTick.notify_all();
}

void HttpService::PublishEvent(const QByteArray &name, const QByteArray &data)
{
    QByteArray event = "event: " + name + "\ndata: " + data + "\n\n";
    {
        std::lock_guard lock(d->Lock);
        d->Events.emplace_back(++d->EventCount, std::move(event));
        if (d->Events.size() > Impl::kKeptEvents) d->Events.pop_front();
    }
    d->NewTick.notify_all();
}

void HttpService::PublishDevices(const LiveDevices &devices)
{
    QByteArray event = "event: devices\ndata: " + DevicesEventJson(devices) + "\n\n";
    QByteArray metrics = DeviceMetricsText(devices, d->DeviceMetricsTop);
    {
        std::lock_guard lock(d->Lock);
        d->DevicesEvent = std::move(event);
        d->DevicesMetrics = std::move(metrics);
        ++d->DevicesGeneration;
    }
    d->NewTick.notify_all();
}

} // namespace tarnwick
