// IPv6 addresses and prefixes as the packet handler compares them, their texts in the settings
// and the dialog, and a prefix table whose lookup does not grow with the number of entries.
#pragma once

#include <QString>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnwick {

// An address as two big-endian halves: Hi holds bytes 0..7, Lo bytes 8..15.
struct Ipv6Address {
    std::uint64_t Hi = 0;
    std::uint64_t Lo = 0;
    bool operator==(const Ipv6Address &) const = default;
};

// The 16 bytes of an address field as they stand in a header.
inline Ipv6Address ReadIpv6(const unsigned char *p) noexcept
{
    std::uint64_t hi, lo;
    std::memcpy(&hi, p, 8);
    std::memcpy(&lo, p + 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
        hi = __builtin_bswap64(hi);
        lo = __builtin_bswap64(lo);
    }
    return {hi, lo};
}

// Link-local fe80::/10 and unique-local fc00::/7: never the far side of the provider's link.
inline bool IsLinkOrUniqueLocal(const Ipv6Address &a) noexcept
{
    return ((a.Hi >> 54) == (0xFE80ULL >> 6)) | ((a.Hi >> 57) == (0xFC00ULL >> 9)); // no branch on the address
}

inline bool IsIpv6Multicast(const Ipv6Address &a) noexcept { return (a.Hi >> 56) == 0xFF; }

// The address with every bit past the first `length` cleared.
Ipv6Address MaskIpv6(const Ipv6Address &a, int length) noexcept;

struct Ipv6Prefix {
    Ipv6Address Address; // host bits cleared
    int Length = 128;    // 0..128
    bool operator==(const Ipv6Prefix &) const = default;
};

// "2001:db8:17:a00::/56" or a bare address ("2001:db8::5", taken as /128). Any text form of the
// address is read (upper-case digits, leading zeros in a group, an embedded IPv4 tail); the
// length is a decimal 0..128 without leading zeros. Host bits past the length are cleared.
// Zone suffixes ("fe80::1%eth0"), blanks and anything else give nothing.
std::optional<Ipv6Prefix> ParseIpv6Prefix(const QString &text);

// The canonical text: the address in its shortest form (lower case, the longest run of zero
// groups as "::"), then "/length"; a /128 is the bare address.
QString FormatIpv6Prefix(const Ipv6Prefix &prefix);

// The prefix of an address and a netmask, as the capture library reports an adapter's
// addresses: the length is the number of leading one bits of the mask.
Ipv6Prefix PrefixOfAddress(const unsigned char address[16], const unsigned char netmask[16]);

// A set of prefixes. Built on the user-interface thread (or once when capture starts), looked up
// on the capture thread. A lookup hashes the address once per prefix length kept in the set and
// compares it with a short, fixed run of table slots: no branch depends on the address (the
// answers of a frame's lookups are as random as the traffic, and a mispredicted branch costs
// more than the compares), its cost does not grow with the number of entries, and it never
// allocates. Lengths a few bits shorter than another one of the set are spread into it when
// building (a /56 becomes its 256 /64s beside the /64s), so that a typical list needs a single
// hash per address.
class PrefixSet {
public:
    PrefixSet() = default;
    void Assign(const std::vector<Ipv6Prefix> &prefixes);
    bool Empty() const noexcept { return lengthCount_ == 0; }
    // Tells one content of a set from another: every Assign gives a number that no other set of
    // the process has had (copies and moves carry it along with the content). An empty set that
    // was never assigned has 0.
    std::uint64_t Stamp() const noexcept { return stamp_; }

    bool Contains(const Ipv6Address &a) const noexcept
    {
        bool hit = false;
        for (int i = 0; i < lengthCount_; ++i) hit |= Holds(lengths_[i], a);
        return hit;
    }

private:
    // The table of one prefix length: from words_[Offset], a slot of one word (the first half of
    // a masked address) for a length up to 64, of two words past it. An address masked to the
    // length can only be at the slot its hash picks or at most Reach slots further (the table's
    // longest displacement, kept short). Unused slots repeat an entry of the same length, so a
    // match there is still a true answer. Small slots keep the tables in the first-level cache
    // beside the frames streaming through it.
    struct LengthTable {
        std::uint64_t MaskHi = 0, MaskLo = 0;
        std::uint32_t Offset = 0;
        std::uint8_t Shift = 63;
        bool Wide = false;
        std::uint16_t Reach = 0;
        std::uint8_t Length = 0;
    };
    static std::uint64_t Hash(std::uint64_t hi, std::uint64_t lo) noexcept
    {
        return hi * 0x9E3779B97F4A7C15ULL + lo * 0xC2B2AE3D27D4EB4FULL; // the top bits pick the slot
    }
    bool Holds(const LengthTable &t, const Ipv6Address &a) const noexcept
    {
        const std::uint64_t hi = a.Hi & t.MaskHi;
        if (!t.Wide) {
            const std::uint64_t *s = words_.data() + t.Offset + (Hash(hi, 0) >> t.Shift);
            bool hit = s[0] == hi; // most tables have no displaced entry
            for (int k = 1; k <= t.Reach; ++k) hit |= s[k] == hi;
            return hit;
        }
        const std::uint64_t lo = a.Lo & t.MaskLo;
        const std::uint64_t *s = words_.data() + t.Offset + 2 * (Hash(hi, lo) >> t.Shift);
        bool hit = ((s[0] ^ hi) | (s[1] ^ lo)) == 0;
        for (int k = 1; k <= t.Reach; ++k) hit |= ((s[2 * k] ^ hi) | (s[2 * k + 1] ^ lo)) == 0;
        return hit;
    }
    std::vector<std::uint64_t> words_;
    // Longest first.
    std::array<LengthTable, 129> lengths_{};
    int lengthCount_ = 0;
    std::uint64_t stamp_ = 0;
};

} // namespace tarnwick
