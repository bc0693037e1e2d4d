// The household service: one tick's figures served over HTTP to the desktops of the house and to
// Prometheus. GET /status (JSON), /events (Server-Sent Events, one "status" event per tick, and
// the "alert" and "devices" events) and /metrics (Prometheus text). The one change made on
// request is a POST endpoint's (a device's name), under rules that keep another site's page from
// making it: see AddPostEndpoint.
//
// Built on libmicrohttpd, which parses and answers each connection on a thread of its own, so a
// silent or slowly reading client never reaches the tick. The service accepts connections itself
// and hands them over: the library closes a connection it has no room for without a word, while
// a client here gets a 503 with Retry-After, and only here can a request head be given a deadline
// from its first byte and one address be kept from taking every slot with heads it never ends.
// The tick only swaps in the newest texts under the service's own small lock and wakes the
// waiting event streams; the service threads never take the counter lock. An event stream that
// cannot keep up skips to the newest tick rather than queueing.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/devices/LiveDevices.h"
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
// address. Port 0 asks for an ephemeral port. "[::]" listens on IPv4 as well where the system
// allows it.
struct ListenAddress {
    QHostAddress Address;
    quint16 Port = 0;
};
std::optional<ListenAddress> ParseListenAddress(const QString &text);

struct ServiceLimits {
    unsigned Connections = 256;          // open connections at once, event streams included
    unsigned Streams = 192;              // open /events streams, within Connections
    // Connections of one address whose first request head is not complete yet. The loopback
    // addresses 127.0.0.1 and ::1 are not limited: a reverse proxy or the gateway's own programs
    // speak there for many clients, and their heads arrive whole.
    unsigned PendingPerAddress = 16;
    unsigned HeadSeconds = 10;           // a request head must be complete this long after it began
    std::size_t RequestBytes = 8 * 1024; // per-connection memory: request line and headers
    unsigned IdleSeconds = 10;           // a connection that sends or reads nothing is closed
};

// A GET endpoint added by another part of the program (answered on the service's thread, so it
// must be thread-safe and quick). The query's keys and values are decoded; a POST endpoint's
// request carries its body.
struct ServiceRequest {
    QString Path;
    QMap<QString, QString> Query;
    QByteArray Body;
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
    // At most `concurrent` answers of the endpoint run at once (0: no bound); a request beyond
    // waits up to 2 s for its turn, then gets 503. Such an answer runs at a lower CPU priority,
    // so a costly query never delays the tick.
    void AddEndpoint(const QString &path, ServiceHandler handler, unsigned concurrent = 0);
    // Answers POST `path` (exact match) with `handler`, one request at a time. The token rule is
    // that of every other request, and since a session cookie is a browser's and goes with any
    // request to the service, a request must also show it comes from the service's own page:
    // "Content-Type: application/json" (415 otherwise: another site's form cannot send it, and
    // its script cannot without a preflight that the service never grants), and an Origin header,
    // when present, naming the service as the request's Host does (403 otherwise). The body must
    // have a Content-Length (411) of at most `maxBody` bytes (413), and, with the head, come whole
    // within ServiceLimits::HeadSeconds. Other methods on the path get 405. Set before Start.
    void AddPostEndpoint(const QString &path, ServiceHandler handler, std::size_t maxBody = 2048);
    // The number of devices /metrics has families for (the most bytes since the start first);
    // 0: none. Set before Start.
    void SetDeviceMetrics(std::size_t top);
    // Where lines about refused clients go (rate-limited); set before Start.
    void SetLog(std::function<void(const QString &)> log);

    // Starts listening; false with a message when the address cannot be used.
    bool Start(const ListenAddress &where, QString &error);
    void Stop();
    quint16 Port() const; // the bound port (the ephemeral one when 0 was asked for)
    // The service asks itself for /status every 2 s over its own address; true while the last
    // such request was answered in time (the accept path and the request threads work).
    bool Responsive() const;

    // The tick's figures: cheap, never blocks on a client. Until the first call /status and
    // /metrics answer 503 and /events waits.
    void Publish(const TickResult &r);
    // Another kind of event on /events (an alert): `data` is one line (compact JSON). Every
    // stream gets each one, in order, along with the next tick.
    void PublishEvent(const QByteArray &name, const QByteArray &data);
    // What the devices are doing: a "devices" event on /events (a stream that cannot keep up gets
    // the newest, like the tick's) and the device families of /metrics. Cheap, never blocks on a
    // client.
    void PublishDevices(const LiveDevices &devices);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace tarnwick
