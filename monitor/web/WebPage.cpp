/*
 * Answers requests for a fixed set of embedded files and trades a valid bearer token for a random
 * session cookie. The constructor loads the files into assets_, which nothing changes afterwards,
 * so Answer and Serve read it without a lock. OpenSession adds to sessions_ and HasSession looks
 * cookies up there, both under lock_. An empty optional from Answer hands the request back to the
 * service.
 */
#include "monitor/web/WebPage.h"

#include <QFile>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

// The resources live in a static library: registered by name, so a program linking the library
// always has them whatever the linker keeps.
static void InitPageResources()
{
    // The macro declares a function where it is used and so can't stand inside a namespace, which
    // is why this wrapper is global.
    Q_INIT_RESOURCE(webpage);
}

namespace tarnwick {

namespace {

// Scripts and styles only from the page's own files (no inline code, which keeps injected markup
// inert), requests only to the service itself, never inside another site's frame.
constexpr const char *kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Unkeyed libsodium hash. The size has to lie within the library's limits of 16 to 64 bytes; the
// default gives 32.
QByteArray Hash(const QByteArray &bytes, std::size_t size = crypto_generichash_BYTES)
{
    QByteArray h(static_cast<qsizetype>(size), '\0');
    crypto_generichash(reinterpret_cast<unsigned char *>(h.data()), size,
                       reinterpret_cast<const unsigned char *>(bytes.constData()),
                       static_cast<unsigned long long>(bytes.size()), nullptr, 0);
    return h;
}

QByteArray ReadResource(const QString &name)
{
    QFile f(":/web/" + name);
    // A missing resource reads as empty. For a Body, Answer then treats the path as unknown; for a
    // Gzipped copy, Serve falls back to the plain one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// True when Accept-Encoding allows gzip (present and not refused with q=0).
bool AcceptsGzip(const QByteArray &acceptEncoding)
{
    for (const QByteArray &part : acceptEncoding.split(',')) {
        const QList<QByteArray> params = part.split(';');
        const QByteArray coding = params.front().trimmed().toLower();
        // The first entry naming gzip or * decides: "br, gzip;q=0.5" passes over br and returns
        // true at gzip.
        if (coding != "gzip" && coding != "*") continue;
        bool refused = false;
        for (qsizetype i = 1; i < params.size(); ++i) {
            const QByteArray p = params[i].trimmed().toLower();
            if (p.startsWith("q=")) refused = p.mid(2).toDouble() <= 0.0;
        }
        return !refused;
    }
    return false;
}

// Every value of `name` among the cookies of a Cookie header.
std::vector<QByteArray> CookieValues(const QByteArray &header, const QByteArray &name)
{
    std::vector<QByteArray> out;
    for (const QByteArray &pair : header.split(';')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0) continue;
        // Splits at the first '=' only, so a value may contain more of them. Repeated names are
        // all kept, and HasSession tries each one.
        if (pair.left(eq).trimmed() == name) out.push_back(pair.mid(eq + 1).trimmed());
    }
    return out;
}

PageAnswer Text(int status, const char *text)
{
    return {status, "text/plain; charset=utf-8", QByteArray(text) + '\n', {}};
}

} // namespace

WebPage::WebPage(std::chrono::seconds lifetime, std::size_t maxSessions)
    : lifetime_(lifetime), maxSessions_(maxSessions), now_([] { return Clock::now(); })
{
    // A negative result means failure; 1 means the library was already set up, which is fine.
    // Session values and hashes depend on it, so the program doesn't go on without it.
    if (sodium_init() < 0) std::abort();
    InitPageResources();
    struct File {
        const char *Path;
        const char *Resource;
        const char *Type;
    };
    static const File files[] = {
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "style.css", "text/css; charset=utf-8"},
        {"/chart.min.js", "chart.min.js", "text/javascript; charset=utf-8"},
        {"/favicon.ico", "favicon.ico", "image/x-icon"},
    };
    for (const File &f : files) {
        Asset a;
        a.ContentType = f.Type;
        a.Body = ReadResource(QString::fromLatin1(f.Resource));
        a.Gzipped = ReadResource(QString::fromLatin1(f.Resource) + ".gz");
        // 16 hash bytes become 32 hex digits within the quotes an ETag needs, so the tag changes
        // whenever the content does.
        a.ETag = '"' + Hash(a.Body, 16).toHex() + '"';
        assets_[QString::fromLatin1(f.Path)] = std::move(a);
    }
}

const std::vector<std::pair<QByteArray, QByteArray>> &WebPage::CommonHeaders()
{
    static const std::vector<std::pair<QByteArray, QByteArray>> headers = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
    };
    return headers;
}

std::optional<PageAnswer> WebPage::Answer(const PageRequest &request)
{
    // Tested before the general method check, so that a GET here gets 405 instead of falling
    // through to the service.
    if (request.Path == QLatin1String(kSessionPath)) {
        if (request.Method != "POST")
            return PageAnswer{405, "text/plain; charset=utf-8", "Only POST is answered here.\n", {{"Allow", "POST"}}};
        return OpenSession(request);
    }
    if (request.Method != "GET" && request.Method != "HEAD") return std::nullopt;
    const auto it = assets_.find(request.Path);
    if (it == assets_.end() || it->second.Body.isEmpty()) return std::nullopt;
    return Serve(it->second, request);
}

PageAnswer WebPage::Serve(const Asset &asset, const PageRequest &request) const
{
    // Settled before the tag is built, since the tag depends on it: "ab12" loses its closing quote
    // and becomes "ab12-gz".
    const bool gzip = !asset.Gzipped.isEmpty() && AcceptsGzip(request.Header("Accept-Encoding"));
    // The compressed copy is another representation: its own tag.
    const QByteArray etag = gzip ? asset.ETag.chopped(1) + "-gz\"" : asset.ETag;
    PageAnswer a;
    a.ContentType = asset.ContentType;
    // The page holds no figures: a browser may keep it, asking each time whether it changed.
    a.Headers = {{"Cache-Control", "no-cache"}, {"ETag", etag}, {"Vary", "Accept-Encoding"},
                 {"Content-Security-Policy", kPolicy}};
    const QByteArray ifNoneMatch = request.Header("If-None-Match");
    if (!ifNoneMatch.isEmpty()) {
        for (const QByteArray &tag : ifNoneMatch.split(','))
            if (tag.trimmed() == etag || tag.trimmed() == "*") {
                // The headers are already filled in, so the 304 carries the current tag and policy
                // but no body.
                a.Status = 304;
                return a;
            }
    }
    if (gzip) {
        a.Body = asset.Gzipped;
        a.Headers.emplace_back("Content-Encoding", "gzip");
    } else {
        a.Body = asset.Body;
    }
    return a;
}

PageAnswer WebPage::OpenSession(const PageRequest &request)
{
    // Both refusals come before any random value is drawn, so a failed exchange never pushes out
    // an existing session.
    if (!request.TokenNeeded) return Text(400, "This service needs no token.");
    if (!request.BearerValid)
        return {401, "text/plain; charset=utf-8", "That is not the service's access token.\n", {{"WWW-Authenticate", "Bearer"}}};

    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    // 32 random bytes give 64 hex digits, the length HasSession insists on. Change both together.
    const QByteArray value = QByteArray(reinterpret_cast<const char *>(random), sizeof random).toHex();
    const Clock::time_point now = now_();
    {
        std::lock_guard guard(lock_);
        // Sessions that have run out go first, so that they don't cost a live one its place below.
        std::erase_if(sessions_, [now](const auto &s) { return s.second <= now; });
        // Makes room for the one about to be added: with a limit of 64 and 64 live sessions, one
        // is erased and the new one makes 64 again. The test for empty ends the loop when the
        // limit is 0.
        while (!sessions_.empty() && sessions_.size() >= maxSessions_) {
            // The session that runs out first is the oldest: all have the same lifetime.
            const auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                                 [](const auto &a, const auto &b) { return a.second < b.second; });
            sessions_.erase(oldest);
        }
        // Only the hash is stored; the value itself leaves in the cookie and is not kept.
        sessions_[Hash(value)] = now + lifetime_;
    }
    // Max-Age matches the lifetime kept here, 604800 seconds for the default week. HttpOnly keeps
    // the cookie out of reach of the page's scripts.
    QByteArray cookie = QByteArray(kSessionCookie) + '=' + value + "; Path=/; Max-Age=" + QByteArray::number(lifetime_.count()) +
                        "; HttpOnly; SameSite=Strict";
    // Browsers don't send a Secure cookie back over plain HTTP, so the attribute is added only
    // under TLS.
    if (request.Secure) cookie += "; Secure";
    return {204, "text/plain; charset=utf-8", {}, {{"Set-Cookie", cookie}, {"Cache-Control", "no-store"}}};
}

bool WebPage::HasSession(const QByteArray &cookieHeader) const
{
    if (cookieHeader.isEmpty()) return false;
    const Clock::time_point now = now_();
    std::lock_guard guard(lock_);
    for (const QByteArray &value : CookieValues(cookieHeader, kSessionCookie)) {
        // Spares hashing values that OpenSession can't have issued.
        if (value.size() != 64) continue;
        const auto it = sessions_.find(Hash(value));
        // Entries that ran out stay in the map until the next OpenSession, so the time has to be
        // tested here too. At the exact end a session is over in both places.
        if (it != sessions_.end() && it->second > now) return true;
    }
    return false;
}

} // namespace tarnwick
