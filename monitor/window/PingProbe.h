// The latency probe component: an asynchronous name lookup and one ICMP echo with time-out,
// time-to-live and data size. It never blocks the user-interface thread: the reply or the
// time-out arrives as a signal. It uses an ICMP datagram socket where the system allows one
// (net.ipv4.ping_group_range), else asks the capture helper to send the echo over its raw
// socket; when neither may, every echo reports 0 replies with NoPermission() set, and the
// reason is printed once on standard error.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>

namespace tarnwick {

struct PingReply {
    std::int32_t RoundTripMs = 0; // round-trip time of the reply in milliseconds
};

class TPing : public QObject {
    Q_OBJECT
public:
    explicit TPing(QObject *owner);
    ~TPing() override;

    void SetTimeout(std::int32_t ms);
    void SetTTL(std::int32_t ttl);
    void SetSize(std::int32_t bytes);
    // Starts a lookup of host (a name or a dotted address); returns at once. DnsLookupDone
    // follows (queued, also for a dotted address) with 0 on success; LookupResult() then holds
    // the address found in dotted form (empty after a failure).
    void DnsLookup(const QString &host);
    QString LookupResult() const;
    void SetAddress(const QString &dottedAddress);
    // Sends one echo request to the address set; returns at once. EchoReply follows with the
    // number of replies received (0 on time-out or error).
    void Ping();
    PingReply GetReply() const;
    // The last echo could not be sent at all: neither an ICMP datagram socket nor the capture
    // helper's raw socket is allowed to this user.
    bool NoPermission() const;

signals:
    void DnsLookupDone(int error);
    void EchoReply(int replies);

private:
    void PingThroughHelper();
    struct Impl;
    Impl *d;
};

} // namespace tarnwick
