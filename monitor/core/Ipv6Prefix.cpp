#include "monitor/core/Ipv6Prefix.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <utility>

namespace tarnwick {

namespace {

std::uint64_t HighBits(int n) noexcept // the first n (0..64) bits of a 64-bit half set
{
    return n <= 0 ? 0 : n >= 64 ? ~0ULL : ~0ULL << (64 - n);
}

} // namespace

Ipv6Address MaskIpv6(const Ipv6Address &a, int length) noexcept
{
    return {a.Hi & HighBits(length), a.Lo & HighBits(length - 64)};
}

std::optional<Ipv6Prefix> ParseIpv6Prefix(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    if (latin.size() != text.size() || latin.isEmpty()) return std::nullopt;
    const qsizetype slash = latin.indexOf('/');
    const QByteArray address = slash < 0 ? latin : latin.left(slash);
    int length = 128;
    if (slash >= 0) {
        const char *first = latin.constData() + slash + 1;
        const char *last = latin.constData() + latin.size();
        if (first == last || last - first > 3 || (*first == '0' && last - first > 1)) return std::nullopt;
        for (const char *c = first; c != last; ++c)
            if (*c < '0' || *c > '9') return std::nullopt;
        std::from_chars(first, last, length);
        if (length > 128) return std::nullopt;
    }
    unsigned char bytes[16];
    // inet_pton refuses blanks, zones and every malformed text; it needs a terminated string.
    if (::inet_pton(AF_INET6, address.constData(), bytes) != 1) return std::nullopt;
    return Ipv6Prefix{MaskIpv6(ReadIpv6(bytes), length), length};
}

QString FormatIpv6Prefix(const Ipv6Prefix &prefix)
{
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(prefix.Address.Hi >> (56 - 8 * i));
        bytes[8 + i] = static_cast<unsigned char>(prefix.Address.Lo >> (56 - 8 * i));
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    QString result = QString::fromLatin1(text);
    if (prefix.Length != 128) result += QLatin1Char('/') + QString::number(prefix.Length);
    return result;
}

Ipv6Prefix PrefixOfAddress(const unsigned char address[16], const unsigned char netmask[16])
{
    const Ipv6Address mask = ReadIpv6(netmask);
    int length = std::countl_one(mask.Hi);
    if (length == 64) length += std::countl_one(mask.Lo);
    return {MaskIpv6(ReadIpv6(address), length), length};
}

PrefixSet::PrefixSet() : slots_(1), mask_(0) {}

void PrefixSet::Assign(const std::vector<Ipv6Prefix> &prefixes)
{
    std::size_t capacity = 1;
    while (capacity < prefixes.size() * 2 + 1) capacity <<= 1; // load factor at most one half
    std::vector<Slot> table(capacity);
    const std::uint32_t mask = static_cast<std::uint32_t>(capacity - 1);
    std::array<std::uint64_t, (1 << kFilterBits) / 64> filter{};
    bool present[129] = {};
    for (const Ipv6Prefix &p : prefixes) {
        if (p.Length < 0 || p.Length > 128) continue;
        const Ipv6Address a = MaskIpv6(p.Address, p.Length);
        const auto length = static_cast<std::uint8_t>(p.Length);
        const std::uint64_t h = Hash(a.Hi, a.Lo, length);
        const auto bit = static_cast<std::uint32_t>(h >> (64 - kFilterBits));
        filter[bit >> 6] |= std::uint64_t(1) << (bit & 63);
        std::uint32_t i = static_cast<std::uint32_t>(h >> 32) & mask;
        while (table[i].Used && !(table[i].Hi == a.Hi && table[i].Lo == a.Lo && table[i].Length == length))
            i = (i + 1) & mask;
        table[i] = Slot{a.Hi, a.Lo, length, true};
        present[p.Length] = true;
    }
    slots_ = std::move(table);
    mask_ = mask;
    filter_ = filter;
    lengthCount_ = 0;
    for (int length = 128; length >= 0; --length)
        if (present[length])
            lengths_[lengthCount_++] = LengthMask{HighBits(length), HighBits(length - 64), static_cast<std::uint8_t>(length)};
}

} // namespace tarnwick
