/*
 * Builds the one-line text for a capture device and finds the device that carries the default
 * route. AdapterLine uses the library's description if there is one; otherwise it gathers the
 * address texts, asks DeviceKind and lets DeviceLine join the parts. DefaultRouteDevice works
 * apart from these, reading the kernel's text tables through ReadSmallFile. No state is kept
 * between calls.
 */
#include "monitor/options/AdapterList.h"

#include <QFile>
#include <QHostAddress>

#include <pcap/pcap.h>

#include <cstring>
#include <limits>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// The system's files are small; anything larger is not what we are looking for.
constexpr qint64 kMaxTableBytes = 1 << 20;

// A file that can't be opened gives an empty array; its split is one empty line, which both route
// loops skip for having too few fields.
QByteArray ReadSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(kMaxTableBytes);
}

QString AddressText(const sockaddr *a)
{
    if (!a) return {};
    if (a->sa_family == AF_INET) return QHostAddress(a).toString();
    if (a->sa_family == AF_INET6) {
        QHostAddress address(a);
        address.setScopeId(QString()); // the device is named already
        return address.toString();
    }
    // Any other address family gives an empty text, which AdapterLine drops.
    return {};
}

} // namespace

QString DeviceLine(const QString &name, const QString &kind, const QStringList &addresses)
{
    QStringList parts;
    if (!kind.isEmpty()) parts << kind;
    parts << addresses;
    // Without parts the separator goes too, so the line is "eth0" and not "eth0 - ".
    return parts.isEmpty() ? name : name + QStringLiteral(" - ") + parts.join(QStringLiteral(", "));
}

QString DeviceKind(const QString &name)
{
    // Asked of the kernel for this process's own network (a sysfs listing may show another one).
    const QByteArray system = name.toLocal8Bit();
    // Keeps the copies below inside ifr_name and leaves a zero byte at its end: with IFNAMSIZ at
    // 16, the longest name accepted is 15 bytes.
    if (system.isEmpty() || system.size() >= IFNAMSIZ) return {};
    // The socket only carries the ioctl calls; nothing is sent on it. It is closed at the end, so
    // an early return added in between would leak it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return {};
    ifreq request{};
    std::memcpy(request.ifr_name, system.constData(), static_cast<std::size_t>(system.size()));
    QString kind;
    if (::ioctl(probe, SIOCGIFHWADDR, &request) == 0) {
        switch (request.ifr_hwaddr.sa_family) {
        case ARPHRD_ETHER: kind = QStringLiteral("Ethernet"); break;
        case ARPHRD_LOOPBACK: kind = QStringLiteral("Loopback"); break;
        case ARPHRD_PPP: kind = QStringLiteral("PPP"); break;
        case ARPHRD_IEEE80211: case ARPHRD_IEEE80211_RADIOTAP: kind = QStringLiteral("Wireless"); break;
        case ARPHRD_NONE: case ARPHRD_TUNNEL: case ARPHRD_TUNNEL6: case ARPHRD_SIT: case ARPHRD_IPGRE:
            kind = QStringLiteral("Tunnel");
            break;
        default: break;
        }
        // A wireless adapter is Ethernet-framed; it answers the wireless question as well.
        // (The wireless extensions' name request; its answer fits in the same request block.)
        constexpr unsigned long kWirelessName = 0x8B01;
        // A fresh block, because the first call wrote its answer into the union of `request`.
        ifreq wireless{};
        std::memcpy(wireless.ifr_name, system.constData(), static_cast<std::size_t>(system.size()));
        if (kind == QLatin1String("Ethernet") && ::ioctl(probe, kWirelessName, &wireless) == 0) kind = QStringLiteral("Wireless");
    }
    ::close(probe);
    return kind;
}

QString AdapterLine(const pcap_if *device)
{
    if (!device) return {};
    if (device->description && *device->description) return QString::fromLocal8Bit(device->description);
    const QString name = QString::fromLocal8Bit(device->name);
    // Two lists put IPv4 before IPv6 whatever order the library gives, and keep that order within
    // each family.
    QStringList v4, v6;
    for (const pcap_addr *a = device->addresses; a; a = a->next) {
        const QString text = AddressText(a->addr);
        if (text.isEmpty()) continue;
        (a->addr->sa_family == AF_INET ? v4 : v6) << text;
    }
    QString kind = DeviceKind(name);
    // The library's flags count only when the kernel gave no kind; loopback is tested first and so
    // wins over wireless.
    if (kind.isEmpty() && (device->flags & PCAP_IF_LOOPBACK)) kind = QStringLiteral("Loopback");
    if (kind.isEmpty() && (device->flags & PCAP_IF_WIRELESS)) kind = QStringLiteral("Wireless");
    return DeviceLine(name, kind, v4 + v6);
}

QString DefaultRouteDevice(const QString &procNet)
{
    QString best;
    qint64 bestMetric = std::numeric_limits<qint64>::max();
    // IPv4: "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", hexadecimal fields.
    const QList<QByteArray> v4 = ReadSmallFile(procNet + QStringLiteral("/route")).split('\n');
    // Starts at 1 to pass over the heading line.
    for (qsizetype i = 1; i < v4.size(); ++i) {
        const QList<QByteArray> f = v4[i].simplified().split(' ');
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
        bool up = false, metricOk = false;
        const uint flags = f[3].toUInt(&up, 16);
        // Decimal here, unlike the IPv6 metric below: a field "100" is 100 in this table and 256
        // in that one.
        const qint64 metric = f[6].toLongLong(&metricOk);
        if (!up || !metricOk || !(flags & 0x1)) continue; // RTF_UP
        // Strictly lower, so the earlier line wins a tie: of metrics 600, 100 and 100 the second
        // is taken.
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromLatin1(f[0]);
        }
    }
    // Past this point no IPv4 route was accepted, so bestMetric still has its starting value for
    // the IPv6 search.
    if (!best.isEmpty()) return best;
    // IPv6: "dest dest_len src src_len next_hop metric refcnt use flags iface", hexadecimal.
    const QList<QByteArray> v6 = ReadSmallFile(procNet + QStringLiteral("/ipv6_route")).split('\n');
    for (const QByteArray &line : v6) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f[0] != QByteArray(32, '0') || f[1] != "00" || f[9] == "lo") continue;
        bool ok = false, flagsOk = false;
        const qint64 metric = f[5].toLongLong(&ok, 16);
        const uint flags = f[8].toUInt(&flagsOk, 16);
        if (!ok || !flagsOk || !(flags & 0x1) || (flags & 0x200)) continue; // RTF_UP, not RTF_REJECT
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromLatin1(f[9]);
        }
    }
    return best;
}

} // namespace tarnwick
