#include "monitor/options/AdapterList.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>

#include <pcap/pcap.h>

#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarnwick {

namespace {

// The system's files are small; anything larger is not what we are looking for.
constexpr qint64 kMaxTableBytes = 1 << 20;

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
    return {};
}

} // namespace

QString DeviceLine(const QString &name, const QString &kind, const QStringList &addresses)
{
    QStringList parts;
    if (!kind.isEmpty()) parts << kind;
    parts << addresses;
    return parts.isEmpty() ? name : name + QStringLiteral(" - ") + parts.join(QStringLiteral(", "));
}

QString DeviceKind(const QString &name, const QString &sysNet)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) return {};
    const QString entry = sysNet + QLatin1Char('/') + name;
    if (QDir(entry + QStringLiteral("/wireless")).exists() || QDir(entry + QStringLiteral("/phy80211")).exists())
        return QStringLiteral("Wireless");
    bool ok = false;
    const int type = QString::fromLatin1(ReadSmallFile(entry + QStringLiteral("/type"))).trimmed().toInt(&ok);
    if (!ok) return {};
    switch (type) {
    case 1: return QStringLiteral("Ethernet");
    case 772: return QStringLiteral("Loopback");
    case 512: return QStringLiteral("PPP");
    case 768: case 769: case 776: case 778: case 823: case 65534: return QStringLiteral("Tunnel");
    default: return {};
    }
}

QString AdapterLine(const pcap_if *device)
{
    if (!device) return {};
    if (device->description && *device->description) return QString::fromLocal8Bit(device->description);
    const QString name = QString::fromLocal8Bit(device->name);
    QStringList v4, v6;
    for (const pcap_addr *a = device->addresses; a; a = a->next) {
        const QString text = AddressText(a->addr);
        if (text.isEmpty()) continue;
        (a->addr->sa_family == AF_INET ? v4 : v6) << text;
    }
    QString kind = DeviceKind(name);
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
    for (qsizetype i = 1; i < v4.size(); ++i) {
        const QList<QByteArray> f = v4[i].simplified().split(' ');
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
        bool up = false, metricOk = false;
        const uint flags = f[3].toUInt(&up, 16);
        const qint64 metric = f[6].toLongLong(&metricOk);
        if (!up || !metricOk || !(flags & 0x1)) continue; // RTF_UP
        if (metric < bestMetric) {
            bestMetric = metric;
            best = QString::fromLatin1(f[0]);
        }
    }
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
