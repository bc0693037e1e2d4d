/*
 * Serves one connection at a time on a worker thread: it accepts, reads up to the blank line, then
 * streams 64 KiB pieces or sends a 404, and closes. Changing state passes between the threads
 * through atomics: end_ closes the body and turns later connections into 404s, quit_ leaves the
 * loops, sent_ and reachedStop_ report back. The port is known before the thread starts. Polls
 * wait 50 ms and a send 100 ms at most, so the destructor's join returns soon.
 */
#include "support/StreamingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::test {

namespace {

// A client that stops reading holds the send no longer than the server's own end.
bool SendAll(int fd, const char *p, std::size_t n, const std::atomic<bool> &quit)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        // With the send timeout set in Run, a stalled client makes send return EAGAIN, and the
        // rest is tried again until quit is set. EndBody alone does not cut a piece short.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !quit) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace

StreamingServer::StreamingServer(qint64 stopAfter) : stopAfter_(stopAfter)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

StreamingServer::~StreamingServer()
{
    quit_ = true;
    end_ = true;
    // The listener is closed only after the join, because Run polls it until then.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

QString StreamingServer::Url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }

void StreamingServer::Run()
{
    const std::string piece(64 * 1024, 'Z');
    while (!quit_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const timeval sendTimeout{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !quit_) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 50) <= 0) continue;
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            head.append(buf, static_cast<std::size_t>(r));
        }
        if (end_) {
            const char notFound[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            SendAll(fd, notFound, sizeof notFound - 1, quit_);
        } else {
            const char ok[] = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
            bool open = SendAll(fd, ok, sizeof ok - 1, quit_);
            while (open && !end_) {
                // Checked once per piece: with a stopAfter of 100000, two pieces go out, 131072
                // bytes.
                if (sent_ >= stopAfter_) {
                    reachedStop_ = true;
                    break;
                }
                open = SendAll(fd, piece.data(), piece.size(), quit_);
                if (open) sent_ += static_cast<qint64>(piece.size());
            }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }
}

} // namespace tarnwick::test
