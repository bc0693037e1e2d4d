// A tiny HTTP/1.0 server on 127.0.0.1 with an ephemeral port, for tests of the program's web
// requests: canned replies by path, every request recorded. Header-only and without signals of
// its own, so that tests of other folders can include it as it is.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace tarnwick::test {

class LocalHttpServer {
public:
    struct Request {
        QByteArray Method;
        QByteArray Target; // path and query, as sent
        QByteArray Head;   // request line and headers
    };

    LocalHttpServer()
    {
        server_ = std::make_unique<QTcpServer>();
        server_->listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
            while (QTcpSocket *socket = server_->nextPendingConnection()) Serve(socket);
        });
    }

    bool Listening() const { return server_->isListening(); }
    quint16 Port() const { return server_->serverPort(); }
    QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(Port()); }
    QString Url(const QString &path) const { return QStringLiteral("http://") + HostPort() + path; }

    // The whole raw response for a path (query left out); an unknown path gets a 404 page.
    void Route(const QByteArray &path, const QByteArray &rawResponse) { routes_[path] = rawResponse; }
    // A path whose requests are read and held unanswered, until AnswerHeld (if ever).
    void Silent(const QByteArray &path) { silent_.append(path); }
    void AnswerHeld(const QByteArray &rawResponse)
    {
        for (const QPointer<QTcpSocket> &socket : held_) {
            if (!socket) continue;
            socket->write(rawResponse);
            socket->disconnectFromHost();
        }
        held_.clear();
    }

    static QByteArray Reply(int status, const QByteArray &body, bool contentLength = true,
                            const QByteArray &extraHeaders = QByteArray())
    {
        QByteArray r = "HTTP/1.0 " + QByteArray::number(status) + (status < 300 ? " OK" : status < 400 ? " Found" : " Not Found");
        r += "\r\nContent-Type: text/plain\r\n";
        if (contentLength) r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        r += extraHeaders;
        r += "\r\n";
        return r + body;
    }
    static QByteArray Redirect(const QByteArray &location)
    {
        return Reply(302, QByteArray(), true, "Location: " + location + "\r\n");
    }

    // A path whose reply is the head and prefix, then blanks without end, as fast as the client
    // takes them. A client that never breaks off gets a closed connection after kEndlessStop
    // bytes, so that a fault cannot exhaust the machine.
    static constexpr qint64 kEndlessStop = 64 * 1024 * 1024;
    void Endless(const QByteArray &path, const QByteArray &headAndPrefix) { endless_[path] = headAndPrefix; }
    // A path whose reply is the head at once, then the body one byte every intervalMs, then one
    // blank every intervalMs until the client leaves.
    void Drip(const QByteArray &path, const QByteArray &head, const QByteArray &body, int intervalMs)
    {
        drip_[path] = {head, body, intervalMs};
    }
    static QByteArray Head(int status = 200, qint64 contentLength = -1)
    {
        const QByteArray r = Reply(status, QByteArray(), false);
        if (contentLength < 0) return r;
        return r.left(r.size() - 2) + "Content-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
    }

    QList<Request> Requests;

    // A port on which nothing listens: a request there is refused at once.
    static quint16 ClosedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return port;
    }

private:
    void Serve(QTcpSocket *socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0 || buffer->isEmpty()) return;
            Request req;
            req.Head = buffer->left(end);
            buffer->clear();
            const QList<QByteArray> parts = req.Head.left(req.Head.indexOf("\r\n")).split(' ');
            req.Method = parts.value(0);
            req.Target = parts.value(1);
            Requests.append(req);
            QByteArray path = req.Target;
            if (const qsizetype q = path.indexOf('?'); q >= 0) path.truncate(q);
            if (endless_.contains(path)) {
                StartEndless(socket, endless_.value(path));
                return;
            }
            if (drip_.contains(path)) {
                StartDrip(socket, drip_.value(path));
                return;
            }
            if (silent_.contains(path)) {
                held_.append(socket);
                return;
            }
            socket->write(routes_.value(path, Reply(404, "<html><body>Not found</body></html>\r\n")));
            socket->disconnectFromHost(); // HTTP/1.0: the end of the connection ends the body
        });
    }

    struct DripReply {
        QByteArray Head, Body;
        int IntervalMs = 0;
    };

    static void StartEndless(QTcpSocket *socket, const QByteArray &headAndPrefix)
    {
        socket->write(headAndPrefix);
        auto sent = std::make_shared<qint64>(0);
        auto feed = [socket, sent] {
            const QByteArray piece(16 * 1024, ' ');
            while (*sent < kEndlessStop && socket->bytesToWrite() < 256 * 1024) {
                socket->write(piece);
                *sent += piece.size();
            }
            if (*sent >= kEndlessStop && socket->state() == QAbstractSocket::ConnectedState) socket->disconnectFromHost();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
        feed();
    }

    static void StartDrip(QTcpSocket *socket, const DripReply &reply)
    {
        socket->write(reply.Head);
        auto *timer = new QTimer(socket); // goes with the connection
        auto next = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, next, body = reply.Body] {
            socket->write(*next < body.size() ? body.mid((*next)++, 1) : QByteArray(" "));
        });
        timer->start(reply.IntervalMs);
    }

    std::unique_ptr<QTcpServer> server_;
    QMap<QByteArray, QByteArray> endless_;
    QMap<QByteArray, DripReply> drip_;
    QMap<QByteArray, QByteArray> routes_;
    QList<QByteArray> silent_;
    QList<QPointer<QTcpSocket>> held_;
};

} // namespace tarnwick::test
