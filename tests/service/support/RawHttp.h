// A few bytes of HTTP over a plain loopback socket, so the tests can send what a browser never
// would (a huge header, nothing at all, a stream never read) and see exactly what comes back.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

namespace tarnwick::test {

// A connected TCP socket to 127.0.0.1:port, closed by the destructor.
class RawConnection {
public:
    // A receive buffer size other than 0 is set before connecting (a client that reads slowly
    // and cannot buffer much).
    // `from`: the loopback address to connect from (127.0.0.1 when empty); `to`: "127.0.0.1" or
    // "::1".
    explicit RawConnection(std::uint16_t port, int receiveBuffer = 0, const char *from = nullptr, const char *to = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;
    bool Connected() const { return fd_ >= 0; }
    bool Send(const QByteArray &bytes);
    // Reads what arrives until `enough` returns true, the peer closes, or the deadline passes.
    QByteArray ReadUntil(const std::function<bool(const QByteArray &)> &enough, int deadlineMs = 10000);
    QByteArray ReadAll(int deadlineMs = 10000) { return ReadUntil([](const QByteArray &) { return false; }, deadlineMs); }
    bool PeerClosed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    QByteArray got_;
};

struct HttpAnswer {
    int Status = 0; // 0: no status line came back
    QByteArray Headers;
    QByteArray Body;
};
HttpAnswer ParseAnswer(const QByteArray &raw);

// One request with "Connection: close" and the extra header lines given.
HttpAnswer Request(std::uint16_t port, const QByteArray &method, const QByteArray &path, const QByteArray &extraHeaders = {});

} // namespace tarnwick::test
