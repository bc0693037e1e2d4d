// A server on 127.0.0.1 that is not what a viewer expects: it answers each connection with a
// fixed head, then sends one piece again and again as fast as the client reads (a flood), or
// once. Used by the viewers' tests and their benchmark.
#pragma once

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <thread>

namespace tarnwick::test {

class EventServer {
public:
    // `head` answers each connection; `repeat` follows once, or again and again when `flood`.
    // The connection is then held open until the client closes it or the server stops.
    // A flood sends `repeat` as fast as the client reads, or at most `perSecond` times a second.
    EventServer(QByteArray head, QByteArray repeat, bool flood, int perSecond = 0);
    ~EventServer();
    EventServer(const EventServer &) = delete;
    EventServer &operator=(const EventServer &) = delete;

    std::uint16_t Port() const { return port_; }
    long long Sent() const { return sent_; } // bytes of `repeat` sent, all connections together

private:
    void Run();

    QByteArray head_, repeat_;
    bool flood_;
    int perSecond_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// The head of an event stream's answer.
inline const QByteArray kEventStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n";

// A status event as the service sends it, with the level (in percent) given.
QByteArray StatusEvent(int levelPercent);

// The resident memory of a process in KiB (0 when it is gone).
long ResidentKiB(long long pid);

} // namespace tarnwick::test
