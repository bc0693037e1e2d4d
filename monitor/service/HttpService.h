// The household service: one tick's figures served over HTTP to the desktops of the house and to
// Prometheus. GET /status (JSON), /events (Server-Sent Events, one "status" event per tick) and
// /metrics (Prometheus text). Nothing is ever changed on request.
//
// Built on libmicrohttpd: its own polling thread, so a silent or slowly reading client never
// reaches the tick, and limits on connections, per-connection memory (which bounds the request
// line and headers) and idle time. The tick only swaps in the newest texts under the service's
// own small lock and wakes the waiting event streams; the service thread never takes the counter
// lock. An event stream that cannot keep up skips to the newest tick rather than queueing.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/service/StatusFormat.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

// Where the service listens: "ADDR:PORT", "[IPv6]:PORT", or a bare PORT for the loopback
// address. Port 0 asks for an ephemeral port.
struct ListenAddress {
    QHostAddress Address;
    quint16 Port = 0;
};
std::optional<ListenAddress> ParseListenAddress(const QString &text);

struct ServiceLimits {
    unsigned Connections = 256;          // open connections at once, event streams included
    std::size_t RequestBytes = 8 * 1024; // per-connection memory: request line and headers
    unsigned IdleSeconds = 10;           // a connection that sends or reads nothing is closed
};

// A GET endpoint added by another part of the program (answered on the service's thread, so it
// must be thread-safe and quick). The query's keys and values are decoded.
struct ServiceRequest {
    QString Path;
    QMap<QString, QString> Query;
};
struct ServiceReply {
    int Status = 200;
    QByteArray ContentType = "application/json";
    QByteArray Body;
};
using ServiceHandler = std::function<ServiceReply(const ServiceRequest &)>;

class HttpService {
public:
    HttpService(ServiceIdentity identity, ServiceLimits limits = {});
    ~HttpService(); // Stop()
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Requests must carry "Authorization: Bearer TOKEN" when a token is set. A non-loopback
    // address is refused without one. Set before Start.
    void SetToken(const QString &token);
    // Serves over TLS with this certificate (chain) and private key, both PEM. False with a
    // message when the HTTP library cannot do TLS. Set before Start.
    bool SetTls(const QByteArray &certificatePem, const QByteArray &keyPem, QString &error);
    // Answers GET `path` (exact match) with `handler`. Set before Start.
    void AddEndpoint(const QString &path, ServiceHandler handler);

    // Starts listening; false with a message when the address cannot be used.
    bool Start(const ListenAddress &where, QString &error);
    void Stop();
    quint16 Port() const; // the bound port (the ephemeral one when 0 was asked for)

    // The tick's figures: cheap, never blocks on a client. Until the first call /status and
    // /metrics answer 503 and /events waits.
    void Publish(const TickResult &r);
    // Another kind of event on /events (an alert): `data` is one line (compact JSON). Every
    // stream gets each one, in order, along with the next tick.
    void PublishEvent(const QByteArray &name, const QByteArray &data);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace tarnwick
