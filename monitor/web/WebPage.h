// The household page: GET / and its assets out of the program's resources, and the exchange of
// the access token for a session cookie, so that a phone's browser asks for the token once and
// then reads /events, /status and /history like any other client. The service asks the page
// first; what the page does not answer, the service does.
#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarnwick {

// What the page needs to know of one request; the service fills it from its HTTP library.
struct PageRequest {
    QByteArray Method; // "GET", "HEAD", "POST"...
    QString Path;
    std::function<QByteArray(const char *name)> Header; // a request header's value, empty when absent
    bool Secure = false;      // served over TLS: the cookie gets "Secure"
    bool TokenNeeded = false; // the service has an access token
    bool BearerValid = false; // the request carries that token as "Authorization: Bearer"
};

struct PageAnswer {
    int Status = 200;
    QByteArray ContentType;
    QByteArray Body;
    std::vector<std::pair<QByteArray, QByteArray>> Headers;
};

class WebPage {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char *kSessionCookie = "tarnwick_session";
    static constexpr const char *kSessionPath = "/session";

    // A session lasts `lifetime` from the exchange; at most `maxSessions` are kept, the oldest
    // giving way, so that no number of exchanges grows the service's memory.
    explicit WebPage(std::chrono::seconds lifetime = std::chrono::hours(24 * 7), std::size_t maxSessions = 64);

    // The page's answer, or nothing when the request is not the page's (the service goes on).
    // Thread-safe.
    std::optional<PageAnswer> Answer(const PageRequest &request);

    // True when the Cookie header carries a session of this page that has not run out.
    // Thread-safe; compares hashes, never the cookie's text.
    bool HasSession(const QByteArray &cookieHeader) const;

    // Headers every answer of the service may carry: no sniffing of types, no framing, no referrer.
    static const std::vector<std::pair<QByteArray, QByteArray>> &CommonHeaders();

    std::chrono::seconds Lifetime() const { return lifetime_; }
    // Tests move time on without waiting.
    void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

private:
    struct Asset {
        QByteArray ContentType;
        QByteArray Body;
        QByteArray Gzipped; // empty when the build made no compressed copy
        QByteArray ETag;
    };
    PageAnswer Serve(const Asset &asset, const PageRequest &request) const;
    PageAnswer OpenSession(const PageRequest &request);

    std::map<QString, Asset> assets_;
    std::chrono::seconds lifetime_;
    std::size_t maxSessions_;
    std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;                   // guards sessions_
    std::map<QByteArray, Clock::time_point> sessions_; // hash of the cookie value -> when it runs out
};

} // namespace tarnwick
