/*
 * Counts frame bytes per device in a fixed-size hash table with linear probing, keyed by MAC on
 * Ethernet and by IP address on other links. A frame whose local side differs from the last one
 * goes through CountAnew, which finds or places the record, adds the bytes and notes that side for
 * the frames after it. Take hands out and clears the records that counted something, while their
 * slots stay occupied. Counting and taking change the same records, so they must not run at the
 * same time.
 */
#include "monitor/devices/DeviceTable.h"

#include "monitor/core/AddressSet.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <bit>
#include <cstring>

#include <pcap/pcap.h>

namespace tarnwick {

namespace {

std::uint32_t ReadV4(const unsigned char *p) noexcept
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The MAC (its first byte the highest of 48 bits) of those bits.
std::uint64_t MacOfBits(std::uint64_t bits) noexcept
{
    // On a little-endian machine aa:bb:cc:dd:ee:ff is loaded as 0xFFEEDDCCBBAA. The swap gives
    // 0xAABBCCDDEEFF0000, and the shift drops the two bytes that are not part of the MAC.
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(bits) >> 16;
    else return bits;
}

// Find keeps only the low bits of this value, so the high bits are folded down into them. Two keys
// with the same hash cost an extra probe but are never mixed up, because Find compares the whole
// key.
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

// This text is the device's key in the database. A change of spelling, even of letter case, would
// separate a device from its stored rows.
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
    // The pattern accepts a mixture of both separators, so each later one is compared with the
    // first. AA-BB-CC-00-11-22 becomes aa:bb:cc:00:11:22, while AA-BB:CC-00-11-22 is refused.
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
        // Each pair moves the earlier ones up by a byte, so 00:00:00:00:01:02 ends as 0x0102 and
        // the first pair is the highest.
        for (const QString &part : mac->split(QLatin1Char(':'))) k.Lo = (k.Lo << 8) | part.toUInt(nullptr, 16);
        return k;
    }
    if (const auto v4 = ParseCanonicalIPv4(t.toStdString())) return DeviceKey{DeviceKind::Ipv4, 0, *v4};
    QHostAddress a;
    // The colon and the protocol are both checked because QHostAddress also accepts IPv4 spellings
    // that the strict parser above has refused.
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

DeviceTable::DeviceTable() : hot_(kSlots + 2), cold_(kMaxDevices + 2)
{
    // A record is listed at most once between two calls of Take, so this room is enough and
    // counting never has to allocate.
    active_.reserve(kMaxDevices + 2);
    hot_[kOther].Kind = DeviceKind::Other;
    hot_[kOther].Cold = kMaxDevices;
    hot_[kUnattributed].Kind = DeviceKind::Unattributed;
    hot_[kUnattributed].Cold = kMaxDevices + 1;
    // The remembered key and index must match from the start. No frame's address gives the
    // unattributed key, so the first address is looked up properly.
    lastIndex_ = kUnattributed;
    lastKey_ = DeviceKey::Unattributed();
}

// MACs beyond the room in own_ are ignored. The list is consulted only when a MAC has no record
// yet, so a MAC already placed as a device keeps its record.
void DeviceTable::SetOwnMacs(const std::vector<DeviceKey> &macs)
{
    ownCount_ = 0;
    for (const DeviceKey &k : macs)
        if (k.Kind == DeviceKind::Mac && ownCount_ < int(own_.size())) own_[std::size_t(ownCount_++)] = k.Lo;
    last4_.Link = last6_.Link = -1;
}

// Slots are never freed, so the index of a placed device stays valid. Once kMaxDevices are placed,
// further devices share the "other" record, and the slots left empty are what ends a probe for an
// unknown key.
std::uint32_t DeviceTable::Place(const DeviceKey &key, std::uint32_t slot) noexcept
{
    if (count_ == kMaxDevices) return kOther;
    Hot &h = hot_[slot];
    h.Kind = key.Kind;
    h.Hi = key.Hi;
    h.Lo = key.Lo;
    h.Cold = static_cast<std::uint16_t>(count_++);
    return slot;
}

std::uint32_t DeviceTable::Find(const DeviceKey &key) noexcept
{
    std::uint32_t i = HashKey(key) & (kSlots - 1);
    // The mask wraps the probe from the last slot to the first. An empty slot proves the key
    // absent, since nothing is ever removed from a chain.
    for (;; i = (i + 1) & (kSlots - 1)) {
        const Hot &h = hot_[i];
        if (h.Kind == DeviceKind::None) return Place(key, i);
        if (h.Kind == key.Kind && h.Lo == key.Lo && h.Hi == key.Hi) return i;
    }
}

[[gnu::noinline]] std::uint32_t DeviceTable::AddMac(std::uint64_t mac, std::uint32_t slot) noexcept
{
    // Bit 40 is the lowest bit of the MAC's first byte, which marks group addresses:
    // 01:00:5e:00:00:01 has it set. Such MACs and the own ones take no slot and are counted as
    // unattributed.
    bool own = (mac >> 40) & 1; // a group address is no one device
    for (int k = 0; k < ownCount_ && !own; ++k) own = own_[std::size_t(k)] == mac;
    if (own) return kUnattributed;
    return Place({DeviceKind::Mac, 0, mac}, slot);
}

[[gnu::noinline]] void DeviceTable::NoteV4(std::uint32_t index, std::uint32_t a) noexcept
{
    Hot &h = hot_[index];
    h.LastV4 = a;
    h.HasV4 = true;
    Cold &r = cold_[h.Cold];
    for (int i = 0; i < r.V4Count; ++i)
        if (r.V4[std::size_t(i)] == a) return;
    // Free places are filled first, then the oldest entry is replaced. With four places, the
    // fourth address goes to place 3 and sets the next to (3 + 1) % 4 = 0, so the fifth replaces
    // the first.
    const int at = r.V4Count < kDeviceIpv4Addresses ? r.V4Count++ : r.V4Next;
    r.V4Next = static_cast<std::uint8_t>((at + 1) % kDeviceIpv4Addresses);
    r.V4[std::size_t(at)] = a;
    // Marks the place for the next Take. The mask is cut to eight bits, so there can be no more
    // than eight places.
    r.V4Fresh |= static_cast<std::uint8_t>(1u << at);
}

// Works as NoteV4 does, on a list of its own, so many IPv6 addresses cannot push out a device's
// IPv4 ones.
[[gnu::noinline]] void DeviceTable::NoteV6(std::uint32_t index, const Ipv6Address &a) noexcept
{
    Hot &h = hot_[index];
    h.LastV6 = a;
    h.HasV6 = true;
    Cold &r = cold_[h.Cold];
    for (int i = 0; i < r.V6Count; ++i)
        if (r.V6[std::size_t(i)] == a) return;
    const int at = r.V6Count < kDeviceIpv6Addresses ? r.V6Count++ : r.V6Next;
    r.V6Next = static_cast<std::uint8_t>((at + 1) % kDeviceIpv6Addresses);
    r.V6[std::size_t(at)] = a;
    r.V6Fresh |= static_cast<std::uint8_t>(1u << at);
}

template <bool V6>
[[gnu::noinline]] std::uint32_t DeviceTable::IndexOfAddress(const unsigned char *address) noexcept
{
    DeviceKey key;
    if constexpr (V6) {
        const Ipv6Address a = ReadIpv6(address);
        key = {DeviceKind::Ipv6, a.Hi, a.Lo};
    } else {
        key = {DeviceKind::Ipv4, 0, ReadV4(address)};
    }
    // Successive frames often have the same address, so one remembered key saves the hash and the
    // probe.
    if (!(key == lastKey_)) {
        lastKey_ = key;
        lastIndex_ = Find(key);
    }
    return lastIndex_;
}

// The flag keeps a record from being listed twice, which would make Take report it a second time
// with no bytes.
[[gnu::noinline]] void DeviceTable::Activate(std::uint32_t index) noexcept
{
    hot_[index].Active = true;
    active_.push_back(index);
}

template <bool V6>
[[gnu::always_inline]] inline void DeviceTable::CountAnew(int linkType, const unsigned char *frame,
                                                          const unsigned char *ip, bool download,
                                                          std::int64_t length) noexcept
{
    // The local side's address: the destination of a download, the source of an upload.
    const unsigned char *address = V6 ? ip + (download ? 24 : 8) : ip + (download ? 16 : 12);
    // Read for each link type, but without Ethernet these bits are no MAC and are masked out
    // below.
    const std::uint64_t macBits = LocalMacBits(frame, download);
    std::uint32_t index;
    bool byMac = false;
    if (linkType == DLT_EN10MB) [[likely]] {
        const std::uint64_t mac = MacOfBits(macBits);
        std::uint32_t i = MacSlot(mac);
        for (;; i = (i + 1) & (kSlots - 1)) {
            const Hot &h = hot_[i];
            // MACs and addresses share the slots, so an equal number is not enough and the kind
            // must match too.
            if (h.Lo == mac && h.Kind == DeviceKind::Mac) [[likely]] {
                index = i;
                break;
            }
            if (h.Kind == DeviceKind::None) {
                index = AddMac(mac, i);
                break;
            }
        }
        // The shared records stand for many devices, so no addresses are noted for them.
        byMac = index < kOther;
    } else {
        index = IndexOfAddress<V6>(address);
    }
    Hot &h = hot_[index];
    h.Bytes[download ? 0 : 1] += length;
    if (!h.Active) [[unlikely]] Activate(index);
    LastSide &last = V6 ? last6_ : last4_;
    last.Link = linkType;
    // Without Ethernet the bytes where a MAC would be are not compared: the address is the key.
    last.MacMask = linkType == DLT_EN10MB ? ~std::uint64_t(0) : 0;
    last.Mac = macBits & last.MacMask;
    last.Bytes = h.Bytes;
    // The address is kept in the frame's own byte order, so it can be compared with raw frame
    // bytes without conversion.
    if constexpr (V6) {
        std::memcpy(&last.Hi, address, 8);
        std::memcpy(&last.Lo, address + 8, 8);
    } else {
        std::uint32_t raw;
        std::memcpy(&raw, address, 4);
        last.Lo = raw;
    }
    if (!byMac) return; // an address key is its own address
    if constexpr (V6) {
        const Ipv6Address a = ReadIpv6(address);
        if (!h.HasV6 || !(h.LastV6 == a)) [[unlikely]] NoteV6(index, a);
    } else {
        const std::uint32_t a = ReadV4(address);
        // NoteV4 is called only when the address differs from the device's last one, which spares
        // the search through its list for most frames.
        if (!h.HasV4 || h.LastV4 != a) [[unlikely]] NoteV4(index, a);
    }
}

// The handler has found the frame's local side another than the last one named.
void DeviceTable::CountedIpv4(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                              std::int64_t length) noexcept
{
    CountAnew<false>(linkType, frame, ip, download, length);
}

void DeviceTable::CountedIpv6(int linkType, const unsigned char *frame, const unsigned char *ip, bool download,
                              std::int64_t length) noexcept
{
    CountAnew<true>(linkType, frame, ip, download, length);
}

// Appends to `out` without clearing it, and gives only the records that counted bytes since the
// last call, the shared ones included.
void DeviceTable::Take(std::vector<DeviceCounts> &out)
{
    for (const std::uint32_t index : active_) {
        Hot &h = hot_[index];
        Cold &r = cold_[h.Cold];
        DeviceCounts c{h.Key(), h.Bytes[0], h.Bytes[1], {}};
        // An address is reported once, at the first Take after it entered the list; the fresh bits
        // are cleared below only after both lists are read.
        for (int i = 0; i < r.V4Count; ++i)
            if (r.V4Fresh & (1u << i)) c.NewAddresses << FormatIPv4(r.V4[std::size_t(i)]);
        for (int i = 0; i < r.V6Count; ++i)
            if (r.V6Fresh & (1u << i)) c.NewAddresses << Ipv6Text(r.V6[std::size_t(i)]);
        r.V4Fresh = r.V6Fresh = 0;
        h.Bytes[0] = h.Bytes[1] = 0;
        h.Active = false;
        out.push_back(std::move(c));
    }
    active_.clear();
    // The next frame of each family makes its record active again.
    last4_.Link = last6_.Link = -1;
}

} // namespace tarnwick
