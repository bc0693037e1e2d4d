/*
 * Plays a scripted answer to one client at a time on a thread of its own. The constructor has the
 * socket listening and the port known before that thread starts, and the destructor raises
 * `stop_`, joins the thread and only then closes the socket the thread was using. Two helpers
 * build a status event to send and measure a process's memory.
 */
#include "support/EventServer.h"

#include "monitor/service/StatusFormat.h"

#include <QFile>
#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::test {

namespace {
bool Wait(int fd, short events)
{
    // The 100 ms limit lets the loops in Run look at `stop_` again even when nothing happens on
    // the socket.
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 100) > 0;
}
} // namespace

EventServer::EventServer(QByteArray head, QByteArray repeat, bool flood, int perSecond)
    : head_(std::move(head)), repeat_(std::move(repeat)), flood_(flood), perSecond_(perSecond)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left 0 in the bind, so the kernel picked a free one; it is read back here.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

EventServer::~EventServer()
{
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void EventServer::Run()
{
    while (!stop_) {
        if (!Wait(fd_, POLLIN)) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // An empty head counts as sent (0 == 0), so the client is held without an answer.
        bool ok = ::send(c, head_.constData(), head_.size(), MSG_NOSIGNAL) == head_.size();
        const auto begin = std::chrono::steady_clock::now();
        long long repeats = 0;
        do {
            if (perSecond_ > 0) {
                // Due times count from `begin`, so delays don't add up: at 4 a second, the third
                // piece (`repeats` 2) is due after 500 ms.
                const auto due = begin + std::chrono::microseconds(repeats * 1000000 / perSecond_);
                if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
            }
            ++repeats;
            qsizetype off = 0;
            while (ok && !stop_ && off < repeat_.size()) {
                if (!Wait(c, POLLOUT)) continue;
                const ssize_t n = ::send(c, repeat_.constData() + off, repeat_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                // A partial send moves `off` on; a full buffer (EAGAIN) only means waiting again.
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

long ResidentKiB(long long pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // "VmRSS:    1234 kB" gives 1234.
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

} // namespace tarnwick::test
