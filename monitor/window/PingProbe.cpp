/*
 * Resolves a host name to an IPv4 address and times ICMP echoes, one at a time, with results
 * delivered as signals from the event loop. A caller sets the address and options, calls Ping,
 * waits for EchoReply and, when that carries 1, reads the time from GetReply. Ping first tries a
 * datagram socket of its own and, if the kernel refuses one, hands the same echo to the capture
 * helper process. Both routes share the state in Impl and its single timer. Every outcome closes
 * the echo before it is announced, so a handler may call Ping again at once.
 */
#include "monitor/window/PingProbe.h"

#include "monitor/capture/CaptureHelper.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tarnwick {

namespace {

// 65507 is 65535 less the 20-byte IP header; the 8 taken off here are the ICMP header.
constexpr int kMaxData = 65507 - 8; // largest echo payload an IPv4 datagram can carry
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kEchoReply = 0;

// Shared by all probes in the process, so the explanation goes to stderr once and not on every
// ping.
std::atomic<bool> g_reasonPrinted{false};

// The Internet checksum: big-endian 16-bit words are summed, carries are folded back into the low
// half, and the result is inverted. A sum of 0x10001 folds to 0x0002 and yields 0xfffd. The
// checksum field must still be zero when this runs.
std::uint16_t Checksum(const unsigned char *data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (size % 2) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

enum class SocketKind { None, Datagram };

// An ICMP datagram socket, where net.ipv4.ping_group_range allows one to this user's group. The
// program holds no capability, so a raw socket is never its own: the capture helper sends the
// echo then.
int OpenIcmpSocket(SocketKind &kind, QString &why)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        kind = SocketKind::Datagram;
        return fd;
    }
    kind = SocketKind::None;
    // errno has to be read before any other call can change it; the text is kept for the message
    // printed if the helper fails too.
    why = QStringLiteral("ICMP datagram socket: %1 (allowed groups: net.ipv4.ping_group_range)")
              .arg(QString::fromLocal8Bit(std::strerror(errno)));
    return -1;
}

// The helper's own exit statuses for an echo.
constexpr int kHelperReplied = 0;
constexpr int kHelperNoPermission = 4;
// The helper ends by its own time-out; this much more and it is ended from here.
constexpr int kHelperGraceMs = 3000;
// What the helper may print: one number.
constexpr qint64 kHelperOutputLimit = 64;

} // namespace

// An echo in flight uses either Fd with Notifier or Helper, never both; CloseEcho returns all of
// them to idle.
struct TPing::Impl {
    std::int32_t Timeout = 10000;
    std::int32_t Ttl = 64;
    std::int32_t Size = 32;
    QString LookupResult;
    QString Address;
    PingReply Reply;
    int LookupId = -1;

    bool NoPermission = false;
    QString DatagramWhy;

    // The echo in flight.
    QProcess *Helper = nullptr;
    int Fd = -1;
    SocketKind Kind = SocketKind::None;
    QSocketNotifier *Notifier = nullptr;
    QTimer *Timer = nullptr;
    QElapsedTimer Clock;
    std::uint16_t Id = 0;
    std::uint16_t Sequence = 0;
    in_addr Target{};

    // Ends whatever echo is in flight without emitting anything; calling it when idle does no
    // harm.
    void CloseEcho()
    {
        // The notifier may be the sender of the signal being handled: it goes once that returns.
        if (Notifier) {
            Notifier->setEnabled(false);
            Notifier->deleteLater();
        }
        Notifier = nullptr;
        if (Timer) Timer->stop();
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
        if (Helper) {
            // Disconnected before the kill, so that ending the helper here cannot run the finished
            // handler and report a second result.
            Helper->disconnect();
            if (Helper->state() != QProcess::NotRunning) {
                Helper->kill();
                // Blocks the calling thread for up to a second while the killed process is reaped.
                Helper->waitForFinished(1000);
            }
            Helper->deleteLater();
        }
        Helper = nullptr;
    }
};

TPing::TPing(QObject *owner) : QObject(owner), d(new Impl)
{
    // Process id mixed with the object's address, cut to 16 bits, so that probes in one process
    // tend to differ.
    d->Id = static_cast<std::uint16_t>(::getpid() ^ reinterpret_cast<quintptr>(this));
    d->Timer = new QTimer(this);
    d->Timer->setSingleShot(true);
    connect(d->Timer, &QTimer::timeout, this, [this] {
        d->CloseEcho();
        emit EchoReply(0);
    });
}

TPing::~TPing()
{
    // A pending lookup would otherwise outlive the Impl its callback writes to.
    if (d->LookupId >= 0) QHostInfo::abortHostLookup(d->LookupId);
    d->CloseEcho();
    delete d;
}

void TPing::SetTimeout(std::int32_t ms) { d->Timeout = ms < 0 ? 0 : ms; }
void TPing::SetTTL(std::int32_t ttl) { d->Ttl = ttl; }
void TPing::SetSize(std::int32_t bytes) { d->Size = bytes < 0 ? 0 : std::min(bytes, kMaxData); }

void TPing::DnsLookup(const QString &host)
{
    if (d->LookupId >= 0) QHostInfo::abortHostLookup(d->LookupId);
    d->LookupId = -1;
    d->LookupResult.clear();

    // A dotted address needs no resolver; the event still comes later, as it does for a name.
    const QHostAddress literal(host.trimmed());
    if (!literal.isNull()) {
        const bool v4 = literal.protocol() == QHostAddress::IPv4Protocol;
        // An IPv6 literal leaves the result empty and is reported as HostNotFound, since the echo
        // is IPv4 only.
        d->LookupResult = v4 ? literal.toString() : QString();
        QMetaObject::invokeMethod(this, [this, v4] { emit DnsLookupDone(v4 ? 0 : QHostInfo::HostNotFound); },
                                  Qt::QueuedConnection);
        return;
    }
    d->LookupId = QHostInfo::lookupHost(host.trimmed(), this, [this](const QHostInfo &info) {
        d->LookupId = -1;
        d->LookupResult.clear();
        for (const QHostAddress &a : info.addresses()) {
            if (a.protocol() == QHostAddress::IPv4Protocol) {
                d->LookupResult = a.toString();
                break;
            }
        }
        int error = info.error();
        // A name with only IPv6 addresses resolves without error, yet gives nothing that can be
        // pinged.
        if (error == QHostInfo::NoError && d->LookupResult.isEmpty()) error = QHostInfo::HostNotFound;
        emit DnsLookupDone(error);
    });
}

QString TPing::LookupResult() const { return d->LookupResult; }

void TPing::SetAddress(const QString &dottedAddress) { d->Address = dottedAddress; }

PingReply TPing::GetReply() const { return d->Reply; }

bool TPing::NoPermission() const { return d->NoPermission; }

// Expects Ping to have filled Target and DatagramWhy already. The result arrives through one of
// the two handlers below or the shared timer.
void TPing::PingThroughHelper()
{
    // One echo at a time by the capture helper, which may open a raw socket; its arguments are
    // the numeric address and numbers only.
    d->Helper = new QProcess(this);
    d->Helper->setProcessChannelMode(QProcess::SeparateChannels);
    d->Helper->setProcessEnvironment(QProcessEnvironment());
    QProcess *helper = d->Helper;
    auto noPermission = [this](const QString &why) {
        d->NoPermission = true;
        if (!g_reasonPrinted.exchange(true))
            std::fprintf(stderr, "Tarnwick: the latency probe cannot send ICMP echo requests, so ping shows \"no ping permission\": "
                                 "%s; %s\n",
                         d->DatagramWhy.toLocal8Bit().constData(), why.toLocal8Bit().constData());
    };
    connect(helper, &QProcess::errorOccurred, this, [this, helper, noPermission](QProcess::ProcessError error) {
        // Only a failed start is handled here, because finished never follows it; after a crash
        // finished does come and settles the echo.
        if (error != QProcess::FailedToStart || d->Helper != helper) return;
        noPermission(QStringLiteral("%1: %2 (it needs CAP_NET_RAW for a raw socket)")
                         .arg(CaptureHelperPath(), helper->errorString()));
        d->CloseEcho();
        emit EchoReply(0);
    });
    connect(helper, &QProcess::finished, this, [this, helper, noPermission](int code, QProcess::ExitStatus status) {
        if (d->Helper != helper) return;
        const QByteArray out = helper->read(kHelperOutputLimit).trimmed();
        const QString err = QString::fromLocal8Bit(helper->readAllStandardError().left(1024)).trimmed();
        bool ok = false;
        const qint64 micros = out.toLongLong(&ok);
        int replies = 0;
        // A reply counts only with a normal exit, the replied status and a number that parses;
        // empty output therefore means no reply.
        if (status == QProcess::NormalExit && code == kHelperReplied && ok && micros >= 0) {
            // The helper prints microseconds and the division drops the fraction: 1999 becomes 1
            // ms, 999 becomes 0.
            d->Reply.RoundTripMs = static_cast<std::int32_t>(std::min<qint64>(micros / 1000, INT32_MAX));
            replies = 1;
        } else if (status == QProcess::NormalExit && code == kHelperNoPermission) {
            noPermission(err.isEmpty() ? QStringLiteral("%1 may not open a raw socket (it needs CAP_NET_RAW)").arg(QLatin1String(kCaptureHelperName))
                                       : err + QStringLiteral(" (it needs CAP_NET_RAW)"));
        }
        d->CloseEcho();
        emit EchoReply(replies);
    });
    const QStringList args{QStringLiteral("--ping"), QString::fromLatin1(::inet_ntoa(d->Target)),
                           QStringLiteral("--ttl"), QString::number(std::clamp(d->Ttl, 1, 255)),
                           QStringLiteral("--size"), QString::number(std::min(d->Size, kMaxData)),
                           QStringLiteral("--timeout"), QString::number(std::clamp(d->Timeout, 1, 60000))};
    // Started before the helper, so that a failure reported during start() can still stop it;
    // otherwise it would fire later and report the echo twice. The default time-out of 10000 gives
    // 13000 ms.
    d->Timer->start(std::clamp(d->Timeout, 1, 60000) + kHelperGraceMs);
    helper->start(CaptureHelperPath(), args, QIODevice::ReadOnly);
}

void TPing::Ping()
{
    // A new echo replaces one still in flight; the old one reports nothing any more.
    d->CloseEcho();
    d->Reply = PingReply{};
    // Queued, so the caller of Ping never receives EchoReply before Ping has returned.
    auto fail = [this] { QMetaObject::invokeMethod(this, [this] { emit EchoReply(0); }, Qt::QueuedConnection); };

    if (::inet_pton(AF_INET, d->Address.trimmed().toLatin1().constData(), &d->Target) != 1) {
        fail();
        return;
    }
    d->Fd = OpenIcmpSocket(d->Kind, d->DatagramWhy);
    if (d->Fd < 0) {
        PingThroughHelper();
        return;
    }
    d->NoPermission = false;
    const int ttl = d->Ttl;
    ::setsockopt(d->Fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    ++d->Sequence;
    // The vector starts zeroed, which leaves the checksum bytes 2 and 3 at zero until the sum is
    // taken.
    std::vector<unsigned char> packet(8 + static_cast<std::size_t>(d->Size));
    packet[0] = kEchoRequest;
    packet[1] = 0;
    packet[4] = static_cast<unsigned char>(d->Id >> 8);
    packet[5] = static_cast<unsigned char>(d->Id);
    packet[6] = static_cast<unsigned char>(d->Sequence >> 8);
    packet[7] = static_cast<unsigned char>(d->Sequence);
    // Fills the payload with the letters a to w, repeating; 32 bytes end in i.
    for (std::size_t i = 8; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>('a' + (i - 8) % 23);
    const std::uint16_t sum = Checksum(packet.data(), packet.size());
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = d->Target;
    // Counts whole milliseconds, so a fast reply may give 0; success is told by the signal's
    // argument, not by the time.
    d->Clock.start();
    if (::sendto(d->Fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        d->CloseEcho();
        fail();
        return;
    }

    d->Notifier = new QSocketNotifier(d->Fd, QSocketNotifier::Read, this);
    connect(d->Notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char buf[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(d->Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (n < 0) return; // drained (EAGAIN) or an error the time-out will settle
            const unsigned char *icmp = buf;
            std::size_t len = static_cast<std::size_t>(n);
            // A datagram socket delivers the ICMP message without its IP header, so the type is
            // the first byte. Short packets, other types and other senders are skipped.
            if (len < 8 || icmp[0] != kEchoReply || from.sin_addr.s_addr != d->Target.s_addr) continue;
            const std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
            // The kernel sets and matches the identifier of a datagram socket itself.
            if (seq != d->Sequence) continue;
            d->Reply.RoundTripMs = static_cast<std::int32_t>(d->Clock.elapsed());
            d->CloseEcho();
            emit EchoReply(1);
            // The loop must stop here, since CloseEcho has set Fd to -1 and a handler may already
            // have begun another echo.
            return;
        }
    });
    d->Timer->start(d->Timeout);
}

} // namespace tarnwick
