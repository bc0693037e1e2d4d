#include "monitor/devices/DeviceTable.h"

#include "monitor/core/AddressSet.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <pcap/pcap.h>

namespace tarnwick {

namespace {

constexpr std::uint32_t kOther = kMaxDevices;
constexpr std::uint32_t kUnattributed = kMaxDevices + 1;

std::uint32_t ReadV4(const unsigned char *p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint32_t HashKey(const DeviceKey &k) noexcept
{
    std::uint64_t h = (k.Hi ^ (std::uint64_t(k.Kind) << 56)) * 0x9E3779B97F4A7C15ULL + k.Lo * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

QString Ipv6Text(const Ipv6Address &a)
{
    Q_IPV6ADDR bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<quint8>(a.Hi >> (56 - 8 * i));
        bytes[8 + i] = static_cast<quint8>(a.Lo >> (56 - 8 * i));
    }
    return QHostAddress(bytes).toString();
}

} // namespace

QString DeviceKey::Text() const
{
    switch (Kind) {
    case DeviceKind::Mac: {
        QString s;
        for (int i = 5; i >= 0; --i) {
            s += QStringLiteral("%1").arg((Lo >> (8 * i)) & 0xFF, 2, 16, QLatin1Char('0'));
            if (i) s += QLatin1Char(':');
        }
        return s;
    }
    case DeviceKind::Ipv4: return FormatIPv4(static_cast<std::uint32_t>(Lo));
    case DeviceKind::Ipv6: return Ipv6Text({Hi, Lo});
    case DeviceKind::Other: return QStringLiteral("other");
    case DeviceKind::Unattributed: return QStringLiteral("unattributed");
    case DeviceKind::None: break;
    }
    return QString();
}

std::optional<QString> CanonicalMac(const QString &text)
{
    static const QRegularExpression mac(QStringLiteral("^([0-9a-fA-F]{2})([:-][0-9a-fA-F]{2}){5}$"));
    const QString t = text.trimmed();
    if (!mac.match(t).hasMatch()) return std::nullopt;
    const QChar sep = t[2];
    for (int i = 5; i < t.size(); i += 3)
        if (t[i] != sep) return std::nullopt;
    QString s = t.toLower();
    s.replace(QLatin1Char('-'), QLatin1Char(':'));
    return s;
}

std::optional<DeviceKey> DeviceKey::Parse(const QString &text)
{
    const QString t = text.trimmed();
    if (t == QLatin1String("other")) return Other();
    if (t == QLatin1String("unattributed")) return Unattributed();
    if (const auto mac = CanonicalMac(t)) {
        DeviceKey k{DeviceKind::Mac, 0, 0};
        for (const QString &part : mac->split(QLatin1Char(':'))) k.Lo = (k.Lo << 8) | part.toUInt(nullptr, 16);
        return k;
    }
    if (const auto v4 = ParseCanonicalIPv4(t.toStdString())) return DeviceKey{DeviceKind::Ipv4, 0, *v4};
    QHostAddress a;
    if (t.contains(QLatin1Char(':')) && a.setAddress(t) && a.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR b = a.toIPv6Address();
        DeviceKey k{DeviceKind::Ipv6, 0, 0};
        for (int i = 0; i < 8; ++i) {
            k.Hi = (k.Hi << 8) | b[i];
            k.Lo = (k.Lo << 8) | b[8 + i];
        }
        return k;
    }
    return std::nullopt;
}

DeviceTable::DeviceTable() : records_(kMaxDevices + 2), slots_(kSlots, kEmpty)
{
    active_.reserve(records_.size());
    records_[kOther].Key = DeviceKey::Other();
    records_[kUnattributed].Key = DeviceKey::Unattributed();
    lastIndex_ = kUnattributed;
    lastKey_ = DeviceKey::Unattributed();
}

void DeviceTable::SetOwnMacs(const std::vector<DeviceKey> &macs)
{
    ownCount_ = 0;
    for (const DeviceKey &k : macs)
        if (k.Kind == DeviceKind::Mac && ownCount_ < int(own_.size())) own_[std::size_t(ownCount_++)] = k.Lo;
}

std::uint32_t DeviceTable::Find(const DeviceKey &key) noexcept
{
    std::uint32_t i = HashKey(key) & (kSlots - 1);
    for (;;) {
        const std::uint16_t at = slots_[i];
        if (at == kEmpty) break;
        if (records_[at].Key == key) return at;
        i = (i + 1) & (kSlots - 1);
    }
    if (count_ == kMaxDevices) return kOther;
    const auto index = static_cast<std::uint16_t>(count_++);
    records_[index].Key = key;
    slots_[i] = index;
    return index;
}

void DeviceTable::NoteV4(Record &r, std::uint32_t a) noexcept
{
    for (int i = 0; i < r.V4Count; ++i)
        if (r.V4[std::size_t(i)] == a) return;
    const int at = r.V4Count < kDeviceIpv4Addresses ? r.V4Count++ : r.V4Next;
    r.V4Next = static_cast<std::uint8_t>((at + 1) % kDeviceIpv4Addresses);
    r.V4[std::size_t(at)] = a;
    r.V4Fresh |= static_cast<std::uint8_t>(1u << at);
}

void DeviceTable::NoteV6(Record &r, const Ipv6Address &a) noexcept
{
    for (int i = 0; i < r.V6Count; ++i)
        if (r.V6[std::size_t(i)] == a) return;
    const int at = r.V6Count < kDeviceIpv6Addresses ? r.V6Count++ : r.V6Next;
    r.V6Next = static_cast<std::uint8_t>((at + 1) % kDeviceIpv6Addresses);
    r.V6[std::size_t(at)] = a;
    r.V6Fresh |= static_cast<std::uint8_t>(1u << at);
}

void DeviceTable::Counted(int linkType, const unsigned char *frame, const unsigned char *ip, bool ipv6, bool download,
                          std::int64_t length) noexcept
{
    // The local side's address: the destination of a download, the source of an upload.
    const unsigned char *address = ipv6 ? ip + (download ? 24 : 8) : ip + (download ? 16 : 12);
    DeviceKey key;
    if (linkType == DLT_EN10MB) {
        const unsigned char *mac = frame + (download ? 0 : 6);
        key = DeviceKey::OfMac(mac);
        bool own = (mac[0] & 1) != 0; // a group address is no one device
        for (int i = 0; i < ownCount_ && !own; ++i) own = own_[std::size_t(i)] == key.Lo;
        if (own) key = DeviceKey::Unattributed();
    } else if (ipv6) {
        const Ipv6Address a = ReadIpv6(address);
        key = {DeviceKind::Ipv6, a.Hi, a.Lo};
    } else {
        key = {DeviceKind::Ipv4, 0, ReadV4(address)};
    }
    std::uint32_t index = lastIndex_;
    if (!(key == lastKey_)) [[unlikely]] {
        index = key.Kind == DeviceKind::Unattributed ? kUnattributed : Find(key);
        lastKey_ = key;
        lastIndex_ = index;
    }
    Record &r = records_[index];
    (download ? r.Down : r.Up) += length;
    if (!r.Active) {
        r.Active = true;
        active_.push_back(index);
    }
    if (key.Kind != DeviceKind::Mac) return; // an address key is its own address
    if (ipv6) {
        const Ipv6Address a = ReadIpv6(address);
        // The address of the device's last frame, first: a stream repeats it.
        if (r.V6Count && r.V6[std::size_t((r.V6Next + kDeviceIpv6Addresses - 1) % kDeviceIpv6Addresses)] == a) return;
        NoteV6(r, a);
    } else {
        const std::uint32_t a = ReadV4(address);
        if (r.V4Count && r.V4[std::size_t((r.V4Next + kDeviceIpv4Addresses - 1) % kDeviceIpv4Addresses)] == a) return;
        NoteV4(r, a);
    }
}

void DeviceTable::Take(std::vector<DeviceCounts> &out)
{
    for (const std::uint32_t index : active_) {
        Record &r = records_[index];
        DeviceCounts c{r.Key, r.Down, r.Up, {}};
        for (int i = 0; i < r.V4Count; ++i)
            if (r.V4Fresh & (1u << i)) c.NewAddresses << FormatIPv4(r.V4[std::size_t(i)]);
        for (int i = 0; i < r.V6Count; ++i)
            if (r.V6Fresh & (1u << i)) c.NewAddresses << Ipv6Text(r.V6[std::size_t(i)]);
        r.V4Fresh = r.V6Fresh = 0;
        r.Down = r.Up = 0;
        r.Active = false;
        out.push_back(std::move(c));
    }
    active_.clear();
}

} // namespace tarnwick
