/*
 * A small blocking HTTP client on plain sockets. A connection is opened in the constructor,
 * written with Send and read into a buffer that grows until a condition, the peer's close or a
 * deadline ends the wait. Request runs the whole path once and has the bytes split into status,
 * head and body.
 */
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace tarnwick::test {

RawConnection::RawConnection(std::uint16_t port, int receiveBuffer, const char *from, const char *to)
{
    // A colon occurs only in an IPv6 address, so it picks the family.
    const bool v6 = std::strchr(to, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Set before connect because TCP agrees its window scaling in the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_storage a{};
    socklen_t length = 0;
    if (v6) {
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(a);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(port);
        ::inet_pton(AF_INET6, to, &a6.sin6_addr);
        length = sizeof a6;
    } else {
        auto &a4 = reinterpret_cast<sockaddr_in &>(a);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(port);
        ::inet_pton(AF_INET, to, &a4.sin_addr);
        length = sizeof a4;
        // `from` takes effect for IPv4 only; its port stays 0, so the kernel chooses one.
        if (from) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), length) != 0) {
        ::close(fd_);
        // -1 is what Connected and the destructor test.
        fd_ = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd_ >= 0) ::close(fd_);
}

// False can come after part of the bytes has gone out. MSG_NOSIGNAL turns a closed peer into that
// false instead of a SIGPIPE.
bool RawConnection::Send(const QByteArray &bytes)
{
    qsizetype off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + off, static_cast<size_t>(bytes.size() - off), MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += n;
    }
    return true;
}

QByteArray RawConnection::ReadUntil(const std::function<bool(const QByteArray &)> &enough, int deadlineMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    // `got_` is kept between calls, so `enough` sees, and the caller gets, everything since the
    // connection opened.
    while (!closed_ && !enough(got_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A read error counts as the peer's close too.
        if (n <= 0) closed_ = true;
        else got_.append(buf, n);
    }
    return got_;
}

HttpAnswer ParseAnswer(const QByteArray &raw)
{
    HttpAnswer a;
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    // Without a blank line all of `raw` is the head and Body stays empty.
    const QByteArray head = headEnd < 0 ? raw : raw.left(headEnd);
    if (!head.startsWith("HTTP/1.")) return a;
    const QList<QByteArray> first = head.left(head.indexOf("\r\n")).split(' ');
    // "HTTP/1.1 404 Not Found" gives 404.
    if (first.size() >= 2) a.Status = first[1].toInt();
    a.Headers = head;
    if (headEnd >= 0) a.Body = raw.mid(headEnd + 4);
    return a;
}

HttpAnswer Request(std::uint16_t port, const QByteArray &method, const QByteArray &path, const QByteArray &extraHeaders)
{
    RawConnection c(port);
    if (!c.Connected()) return {};
    // "Connection: close" lets ReadAll end at the server's close, not at its deadline. Each line
    // in `extraHeaders` must bring its own CRLF, since the blank line follows directly.
    c.Send(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n");
    return ParseAnswer(c.ReadAll());
}

} // namespace tarnwick::test
