// An HTTP/1.0 server on 127.0.0.1 in a thread of its own that streams a body as fast as the
// client takes it, until the test ends the body. Being outside the program's thread, it stands for
// a fast real server: whatever the program's event loop does, the bytes keep coming.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <thread>

namespace tarnwick::test {

class StreamingServer {
public:
    // The body is closed by EndBody, or after stopAfter bytes at the latest.
    explicit StreamingServer(qint64 stopAfter);
    ~StreamingServer();

    bool Listening() const { return listener_ >= 0; }
    QString Url(const QString &path) const;
    // Ends the body being streamed (thread-safe); later connections get a 404.
    void EndBody() { end_ = true; }
    qint64 Sent() const { return sent_; }
    bool ReachedStop() const { return reachedStop_; }

private:
    void Run();

    int listener_ = -1;
    quint16 port_ = 0;
    qint64 stopAfter_;
    std::atomic<bool> end_{false}, quit_{false}, reachedStop_{false};
    std::atomic<qint64> sent_{0};
    std::thread thread_;
};

} // namespace tarnwick::test
