// The household page as the service serves it: the page and its assets open to every browser
// (they hold no figures) with a policy that forbids inline code, compressed and revalidated; the
// token exchanged once for a session cookie that the figures' endpoints then accept, for a
// limited time and never in the clear; the bearer token still good for programs.
#include "monitor/service/HttpService.h"
#include "monitor/web/WebPage.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>

namespace tarnwick {
namespace {

using test::HttpAnswer;
using test::Request;

const QByteArray kToken = "a-long-household-token";
const QByteArray kBearer = "Authorization: Bearer " + kToken + "\r\n";

std::unique_ptr<HttpService> Started(const QString &token)
{
    auto s = std::make_unique<HttpService>(ServiceIdentity{QStringLiteral("1.11"), QStringLiteral("eth1")});
    s->SetToken(token);
    QString error;
    EXPECT_TRUE(s->Start(*ParseListenAddress(QStringLiteral("127.0.0.1:0")), error)) << error.toStdString();
    TickResult r;
    r.FapMax = 1000;
    r.Now = 46372.5;
    s->Publish(r);
    return s;
}

QByteArray Header(const HttpAnswer &a, const QByteArray &name)
{
    for (const QByteArray &line : a.Headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The cookie's "name=value" as a browser sends it back.
QByteArray CookieOf(const HttpAnswer &a)
{
    return Header(a, "Set-Cookie").split(';').front();
}

TEST(WebPage, ServesThePageAndItsAssetsWithoutInlineCode)
{
    auto s = Started(QString::fromLatin1(kToken)); // the page itself is open even with a token
    const HttpAnswer page = Request(s->Port(), "GET", "/");
    ASSERT_EQ(page.Status, 200);
    EXPECT_EQ(Header(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Header(page, "X-Content-Type-Options"), "nosniff");
    const QByteArray policy = Header(page, "Content-Security-Policy");
    EXPECT_TRUE(policy.contains("script-src 'self'")) << policy.toStdString();
    EXPECT_FALSE(policy.contains("unsafe")) << policy.toStdString();
    EXPECT_TRUE(policy.contains("default-src 'none'"));
    // No inline script or style in the page: everything comes from the service's own files.
    EXPECT_FALSE(QString::fromUtf8(page.Body).contains(QRegularExpression(QStringLiteral("<script(?![^>]*\\bsrc=)|<style|\\sstyle=|\\son[a-z]+="))));

    // Every file the page names is served, from this host only, with its own type.
    const QRegularExpression ref(QStringLiteral("(?:src|href)=\"([^\"#]*)\""));
    int served = 0;
    for (auto it = ref.globalMatch(QString::fromUtf8(page.Body)); it.hasNext();) {
        const QString path = it.next().captured(1);
        ASSERT_TRUE(path.startsWith('/') && !path.startsWith(QLatin1String("//"))) << path.toStdString();
        const HttpAnswer a = Request(s->Port(), "GET", path.toUtf8());
        EXPECT_EQ(a.Status, 200) << path.toStdString();
        EXPECT_FALSE(a.Body.isEmpty()) << path.toStdString();
        const QByteArray type = Header(a, "Content-Type");
        if (path.endsWith(QLatin1String(".js"))) {
            EXPECT_TRUE(type.startsWith("text/javascript")) << path.toStdString();
        } else if (path.endsWith(QLatin1String(".css"))) {
            EXPECT_TRUE(type.startsWith("text/css")) << path.toStdString();
        }
        ++served;
    }
    EXPECT_GE(served, 4); // icon, style, chart library, script

    const HttpAnswer icon = Request(s->Port(), "GET", "/favicon.ico");
    ASSERT_EQ(icon.Status, 200);
    EXPECT_EQ(Header(icon, "Content-Type"), "image/x-icon");
    EXPECT_TRUE(icon.Body.startsWith(QByteArray("\0\0\1\0", 4))); // an icon directory
    EXPECT_TRUE(icon.Body.contains("\x89PNG"));
}

TEST(WebPage, CompressesAndRevalidatesItsAssets)
{
    auto s = Started({});
    const HttpAnswer plain = Request(s->Port(), "GET", "/chart.min.js");
    const HttpAnswer gz = Request(s->Port(), "GET", "/chart.min.js", "Accept-Encoding: br, gzip;q=0.8\r\n");
    ASSERT_EQ(plain.Status, 200);
    ASSERT_EQ(gz.Status, 200);
    EXPECT_TRUE(Header(plain, "Content-Encoding").isEmpty());
    EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip");
    EXPECT_TRUE(gz.Body.startsWith("\x1f\x8b"));
    EXPECT_LT(gz.Body.size() * 2, plain.Body.size());
    EXPECT_NE(Header(gz, "ETag"), Header(plain, "ETag"));
    EXPECT_EQ(Header(Request(s->Port(), "GET", "/chart.min.js", "Accept-Encoding: gzip;q=0\r\n"), "Content-Encoding"), "");

    // A browser that has the file asks whether it changed; the figures are never kept.
    const HttpAnswer again = Request(s->Port(), "GET", "/chart.min.js", "If-None-Match: " + Header(plain, "ETag") + "\r\n");
    EXPECT_EQ(again.Status, 304);
    EXPECT_TRUE(again.Body.isEmpty());
    EXPECT_EQ(Header(plain, "Cache-Control"), "no-cache");
    EXPECT_EQ(Header(Request(s->Port(), "GET", "/status"), "Cache-Control"), "no-store");
    EXPECT_EQ(Header(Request(s->Port(), "GET", "/status"), "X-Content-Type-Options"), "nosniff");
}

TEST(WebPage, ExchangesTheTokenForASessionCookieTheEndpointsAccept)
{
    auto s = Started(QString::fromLatin1(kToken));
    const auto port = s->Port();
    EXPECT_EQ(Request(port, "GET", "/status").Status, 401);

    struct Attempt {
        const char *name;
        QByteArray method, headers;
        int status;
    };
    const Attempt refused[] = {
        {"no token", "POST", "Content-Length: 0\r\n", 401},
        {"wrong token", "POST", "Authorization: Bearer a-long-household-tokem\r\nContent-Length: 0\r\n", 401},
        {"a GET changes nothing", "GET", kBearer, 405},
    };
    for (const Attempt &a : refused) {
        const HttpAnswer answer = Request(port, a.method, "/session", a.headers);
        EXPECT_EQ(answer.Status, a.status) << a.name;
        EXPECT_TRUE(Header(answer, "Set-Cookie").isEmpty()) << a.name;
    }

    const HttpAnswer opened = Request(port, "POST", "/session", kBearer + "Content-Length: 0\r\n");
    ASSERT_EQ(opened.Status, 204);
    const QByteArray setCookie = Header(opened, "Set-Cookie");
    EXPECT_TRUE(setCookie.startsWith("tarnwick_session=")) << setCookie.toStdString();
    for (const char *attribute : {"HttpOnly", "SameSite=Strict", "Path=/", "Max-Age="})
        EXPECT_TRUE(setCookie.contains(attribute)) << attribute;
    EXPECT_FALSE(setCookie.contains("Secure")); // plain HTTP: a Secure cookie would never come back
    EXPECT_FALSE(setCookie.contains(kToken));   // the cookie is not the token

    const QByteArray cookie = "Cookie: theme=dark; " + CookieOf(opened) + "\r\n";
    EXPECT_EQ(Request(port, "GET", "/status", cookie).Status, 200);
    EXPECT_EQ(Request(port, "GET", "/metrics", cookie).Status, 200);
    EXPECT_EQ(Request(port, "GET", "/status", kBearer).Status, 200); // programs keep the bearer token
    QByteArray forged = CookieOf(opened);
    forged[forged.size() - 1] = forged.endsWith('0') ? '1' : '0';
    EXPECT_EQ(Request(port, "GET", "/status", "Cookie: " + forged + "\r\n").Status, 401);
    EXPECT_EQ(Request(port, "GET", "/status", "Cookie: tarnwick_session=" + kToken + "\r\n").Status, 401);

    // A second service (another start) knows nothing of the first one's sessions.
    auto other = Started(QString::fromLatin1(kToken));
    EXPECT_EQ(Request(other->Port(), "GET", "/status", cookie).Status, 401);
}

TEST(WebPage, WithoutATokenThereIsNoSessionToOpen)
{
    auto s = Started({});
    EXPECT_EQ(Request(s->Port(), "POST", "/session", "Content-Length: 0\r\n").Status, 400);
    EXPECT_EQ(Request(s->Port(), "GET", "/status").Status, 200);
}

PageRequest Exchange(bool secure = false)
{
    PageRequest r;
    r.Method = "POST";
    r.Path = QString::fromLatin1(WebPage::kSessionPath);
    r.Header = [](const char *) { return QByteArray(); };
    r.TokenNeeded = true;
    r.BearerValid = true;
    r.Secure = secure;
    return r;
}

QByteArray Cookie(const PageAnswer &a)
{
    for (const auto &[k, v] : a.Headers)
        if (k == "Set-Cookie") return v.split(';').front();
    return {};
}

TEST(WebPage, SessionsRunOutAndTheOldestGivesWay)
{
    WebPage page(std::chrono::hours(1), 3);
    WebPage::Clock::time_point now{};
    page.SetClock([&now] { return now; });

    const QByteArray first = Cookie(*page.Answer(Exchange()));
    EXPECT_TRUE(page.HasSession(first));
    now += std::chrono::minutes(59);
    EXPECT_TRUE(page.HasSession(first));
    now += std::chrono::minutes(1);
    EXPECT_FALSE(page.HasSession(first)); // an hour after the exchange

    // At most three at once: a fourth exchange pushes out the oldest.
    std::vector<QByteArray> cookies;
    for (int i = 0; i < 4; ++i) {
        cookies.push_back(Cookie(*page.Answer(Exchange())));
        now += std::chrono::seconds(1);
    }
    EXPECT_FALSE(page.HasSession(cookies[0]));
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(page.HasSession(cookies[static_cast<std::size_t>(i)])) << i;
    EXPECT_NE(cookies[1], cookies[2]);

    // Over TLS the cookie is sent back only over TLS.
    const std::optional<PageAnswer> overTls = page.Answer(Exchange(true));
    ASSERT_TRUE(overTls.has_value());
    bool secure = false;
    for (const auto &[k, v] : overTls->Headers)
        if (k == "Set-Cookie") secure = v.contains("; Secure");
    EXPECT_TRUE(secure);
}

} // namespace
} // namespace tarnwick
