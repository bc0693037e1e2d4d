#include "monitor/service/HttpService.h"

#include "monitor/web/WebPage.h"

#include <microhttpd.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <deque>

namespace tarnwick {

namespace {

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
    QByteArray Pending;
    qsizetype Offset = 0;
};

// Tells the first call of a request from the later ones (a body being read).
char g_requestSeen;

using TokenHash = std::array<unsigned char, crypto_generichash_BYTES>;

TokenHash HashToken(const QByteArray &token)
{
    TokenHash h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char *>(token.constData()),
                       static_cast<unsigned long long>(token.size()), nullptr, 0);
    return h;
}

} // namespace

struct HttpService::Impl {
    ServiceIdentity Identity;
    ServiceLimits Limits;
    std::optional<TokenHash> Token;
    std::map<QString, ServiceHandler> Endpoints;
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
    bool Stopping = false;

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

    static MHD_Result Answer(MHD_Connection *c, int status, const QByteArray &type, const QByteArray &body,
                             std::initializer_list<std::pair<const char *, const char *>> headers = {})
    {
        MHD_Response *resp = MHD_create_response_from_buffer(static_cast<size_t>(body.size()),
                                                             const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
        if (!resp) return MHD_NO;
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, type.constData());
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        for (const auto &[k, v] : WebPage::CommonHeaders()) MHD_add_response_header(resp, k.constData(), v.constData());
        for (const auto &[k, v] : headers) MHD_add_response_header(resp, k, v);
        const MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(status), resp);
        MHD_destroy_response(resp);
        return r;
    }

    static MHD_Result Plain(MHD_Connection *c, int status, const char *text,
                            std::initializer_list<std::pair<const char *, const char *>> headers = {})
    {
        return Answer(c, status, "text/plain; charset=utf-8", QByteArray(text) + '\n', headers);
    }

    MHD_Result OpenStream(MHD_Connection *c)
    {
        // The kernel's buffer of a stream is kept small, so a client that stops reading holds a
        // few ticks' worth, not megabytes, and then skips to the newest tick.
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
            const int size = 32 * 1024;
            ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        auto *s = new Stream;
        s->Owner = this;
        {
            std::lock_guard lock(Lock);
            s->SeenEvent = EventCount; // a new stream starts with what happens from now on
        }
        // The client reconnects after 2 s when the stream breaks.
        s->Pending = "retry: 2000\n\n";
        MHD_Response *resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::ReadStream, s, &Impl::FreeStream);
        if (!resp) {
            delete s;
            return MHD_NO;
        }
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        const MHD_Result r = MHD_queue_response(c, MHD_HTTP_OK, resp);
        MHD_destroy_response(resp); // the stream is freed with the response
        return r;
    }

    // Runs on the stream's own thread, which waits here for the next tick.
    static ssize_t ReadStream(void *cls, uint64_t, char *buf, size_t max)
    {
        auto *s = static_cast<Stream *>(cls);
        Impl *d = s->Owner;
        std::unique_lock lock(d->Lock);
        if (s->Offset >= s->Pending.size()) {
            const bool fresh = d->NewTick.wait_for(lock, std::chrono::seconds(15), [&] {
                return d->Stopping || (d->Latest && d->Latest->Generation != s->Seen) || d->EventCount != s->SeenEvent;
            });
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
        delete static_cast<Stream *>(cls);
    }

    static MHD_Result Handle(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                             const char *, size_t *uploadSize, void **requestState)
    {
        auto *d = static_cast<Impl *>(cls);
        if (*requestState == nullptr) {
            *requestState = &g_requestSeen;
            // A request with a body is answered before its body is read; the body is never
            // taken in, and the connection closes after the answer.
            if (*uploadSize == 0) return d->Route(c, url, method);
        }
        *uploadSize = 0;
        return d->Route(c, url, method);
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
            return Answer(c, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", snap->Metrics);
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
        const ServiceReply reply = it->second(req);
        return Answer(c, reply.Status, reply.ContentType, reply.Body);
    }

    static void Log(void *cls, const char *fmt, va_list ap)
    {
        char buf[512];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        static_cast<Impl *>(cls)->LastLog = QString::fromLocal8Bit(buf).trimmed();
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

void HttpService::AddEndpoint(const QString &path, ServiceHandler handler)
{
    d->Endpoints[path] = std::move(handler);
}

bool HttpService::Start(const ListenAddress &where, QString &error)
{
    if (d->Daemon) return true;
    const QString shown = where.Address.protocol() == QAbstractSocket::IPv6Protocol
                              ? QStringLiteral("[%1]:%2").arg(where.Address.toString()).arg(where.Port)
                              : QStringLiteral("%1:%2").arg(where.Address.toString()).arg(where.Port);
    if (!where.Address.isLoopback() && !d->Token) {
        error = QStringLiteral("listening on %1 needs an access token (\"token\" in section [Service] of "
                               "tarnwick.ini); only a loopback address may be served without one")
                    .arg(shown);
        return false;
    }
    sockaddr_storage storage{};
    // A thread per connection: an event stream waits for the next tick on its own thread, and
    // the connection limit bounds the threads.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    if (where.Address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(where.Port);
        const Q_IPV6ADDR a = where.Address.toIPv6Address();
        std::memcpy(&sa->sin6_addr, a.c, sizeof a.c);
        flags |= MHD_USE_IPv6;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(where.Port);
        sa->sin_addr.s_addr = htonl(where.Address.toIPv4Address());
    }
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
        flags, where.Port, nullptr, nullptr, &Impl::Handle, d.get(),
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&storage),
        MHD_OPTION_CONNECTION_LIMIT, d->Limits.Connections,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, d->Limits.RequestBytes,
        MHD_OPTION_CONNECTION_TIMEOUT, d->Limits.IdleSeconds,
        MHD_OPTION_THREAD_STACK_SIZE, static_cast<size_t>(256 * 1024),
        MHD_OPTION_EXTERNAL_LOGGER, &Impl::Log, d.get(),
        MHD_OPTION_ARRAY, tls,
        MHD_OPTION_END);
    if (!d->Daemon) {
        error = QStringLiteral("cannot listen on %1%2").arg(shown, d->LastLog.isEmpty() ? QString() : ": " + d->LastLog);
        return false;
    }
    return true;
}

void HttpService::Stop()
{
    if (!d->Daemon) return;
    {
        // Waiting streams end, so their threads can be joined.
        std::lock_guard lock(d->Lock);
        d->Stopping = true;
    }
    d->NewTick.notify_all();
    MHD_stop_daemon(d->Daemon);
    d->Daemon = nullptr;
}

quint16 HttpService::Port() const
{
    if (!d->Daemon) return 0;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(d->Daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : 0;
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

} // namespace tarnwick
