#include "monitor/core/Ipv6Prefix.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <atomic>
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
    // inet_pton would end the text at a NUL and read "::1\0anything" as ::1.
    if (latin.size() != text.size() || latin.isEmpty() || latin.contains('\0')) return std::nullopt;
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

namespace {

// A length at most this many bits shorter than a longer one of the set is spread into it, while
// the entries this adds stay within the budget (a /56 beside /64s: 256 entries).
constexpr int kSpreadBits = 8;
constexpr std::size_t kSpreadBudget = 1024;
// A table whose longest displacement passes this is built again twice as large.
constexpr std::size_t kWantedReach = 4;

bool Before(const Ipv6Address &a, const Ipv6Address &b) noexcept
{
    return a.Hi != b.Hi ? a.Hi < b.Hi : a.Lo < b.Lo;
}

void SortUnique(std::vector<Ipv6Address> &v)
{
    std::sort(v.begin(), v.end(), Before);
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The prefix `a` of a shorter length with the `value` written into its bits just before `length`.
Ipv6Address WithLowBits(Ipv6Address a, int length, std::uint64_t value) noexcept
{
    const int shift = 128 - length; // of the value's lowest bit, from the end of the address
    if (shift >= 64) {
        a.Hi |= value << (shift - 64);
    } else {
        a.Lo |= value << shift;
        if (shift > 0) a.Hi |= value >> (64 - shift);
    }
    return a;
}

} // namespace

void PrefixSet::Assign(const std::vector<Ipv6Prefix> &prefixes)
{
    std::array<std::vector<Ipv6Address>, 129> byLength;
    for (const Ipv6Prefix &p : prefixes)
        if (p.Length >= 0 && p.Length <= 128) byLength[p.Length].push_back(MaskIpv6(p.Address, p.Length));

    std::vector<int> kept; // longest first
    std::size_t spread = 0;
    for (int length = 128; length >= 0; --length) {
        std::vector<Ipv6Address> &keys = byLength[length];
        if (keys.empty()) continue;
        SortUnique(keys);
        if (!kept.empty()) {
            const int into = kept.back();
            const int width = into - length;
            if (width <= kSpreadBits && spread + (keys.size() << width) <= kSpreadBudget) {
                for (const Ipv6Address &a : keys)
                    for (std::uint64_t v = 0; v < (std::uint64_t(1) << width); ++v)
                        byLength[into].push_back(WithLowBits(a, into, v));
                spread += keys.size() << width;
                keys.clear();
                continue;
            }
        }
        kept.push_back(length);
    }

    std::vector<std::uint64_t> words;
    std::array<LengthTable, 129> tables{};
    int count = 0;
    for (const int length : kept) {
        std::vector<Ipv6Address> &keys = byLength[length];
        SortUnique(keys); // spreading may have added entries already there
        const bool wide = length > 64;
        std::size_t capacity = std::max<std::size_t>(2, std::bit_ceil(keys.size() * 2));
        for (;;) {
            const int shift = 64 - std::countr_zero(capacity);
            std::vector<Ipv6Address> table(capacity, keys.front());
            std::vector<bool> used(capacity);
            std::size_t reach = 0;
            for (const Ipv6Address &a : keys) {
                const std::size_t home = Hash(a.Hi, a.Lo) >> shift;
                std::size_t i = home;
                while (i < used.size() && used[i]) ++i;
                if (i == used.size()) { // no wrapping round: the table grows past its end
                    used.push_back(false);
                    table.push_back(keys.front());
                }
                used[i] = true;
                table[i] = a;
                reach = std::max(reach, i - home);
            }
            if (reach <= kWantedReach || capacity >= (std::size_t(1) << 20)) {
                table.resize(capacity + reach, keys.front());
                tables[count++] = LengthTable{HighBits(length),
                                              HighBits(length - 64),
                                              static_cast<std::uint32_t>(words.size()),
                                              static_cast<std::uint8_t>(shift),
                                              wide,
                                              static_cast<std::uint16_t>(reach),
                                              static_cast<std::uint8_t>(length)};
                for (const Ipv6Address &a : table) {
                    words.push_back(a.Hi);
                    if (wide) words.push_back(a.Lo);
                }
                break;
            }
            capacity *= 2;
        }
    }
    words_ = std::move(words);
    lengths_ = tables;
    lengthCount_ = count;
    static std::atomic<std::uint64_t> stamps{0};
    stamp_ = ++stamps;
}

} // namespace tarnwick
