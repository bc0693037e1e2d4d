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
    return (a.Hi >> 54) == (0xFE80ULL >> 6) || (a.Hi >> 57) == (0xFC00ULL >> 9);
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
// on the capture thread: at most one multiplication pair and one filter bit per distinct prefix
// length in the set (a list holds a handful of lengths however long it is), a table probe only
// when the filter says the masked address may be there, never an allocation.
class PrefixSet {
public:
    PrefixSet();
    void Assign(const std::vector<Ipv6Prefix> &prefixes);
    bool Empty() const noexcept { return lengthCount_ == 0; }

    bool Contains(const Ipv6Address &a) const noexcept
    {
        // Most addresses looked up are in none of the prefixes (the far side of every frame):
        // a bit per masked value and length turns them away without touching the table, and an
        // empty set has no length to try at all.
        for (int i = 0; i < lengthCount_; ++i) {
            const LengthMask &m = lengths_[i];
            const std::uint64_t hi = a.Hi & m.Hi, lo = a.Lo & m.Lo;
            const std::uint64_t h = Hash(hi, lo, m.Length);
            const auto bit = static_cast<std::uint32_t>(h >> (64 - kFilterBits));
            if (filter_[bit >> 6] >> (bit & 63) & 1 && Probe(hi, lo, m.Length, SlotOf(h)))
                return true;
        }
        return false;
    }

private:
    struct Slot {
        std::uint64_t Hi = 0, Lo = 0;
        std::uint8_t Length = 0;
        bool Used = false;
    };
    struct LengthMask {
        std::uint64_t Hi = 0, Lo = 0;
        std::uint8_t Length = 0;
    };
    static constexpr int kFilterBits = 12; // 4096 bits: a handful of false hits per thousand entries
    // Two multiplications: the keys are few and masked, so this spreads them enough. The filter
    // takes the top bits, the table the bits from 32 up (a table of 4096 entries has 14 of them).
    static std::uint64_t Hash(std::uint64_t hi, std::uint64_t lo, std::uint8_t length) noexcept
    {
        return (hi ^ length) * 0x9E3779B97F4A7C15ULL + lo * 0xC2B2AE3D27D4EB4FULL;
    }
    std::uint32_t SlotOf(std::uint64_t h) const noexcept { return static_cast<std::uint32_t>(h >> 32) & mask_; }
    bool Probe(std::uint64_t hi, std::uint64_t lo, std::uint8_t length, std::uint32_t slot) const noexcept
    {
        for (;;) {
            const Slot &s = slots_[slot];
            if (!s.Used) return false;
            if (s.Hi == hi && s.Lo == lo && s.Length == length) return true;
            slot = (slot + 1) & mask_;
        }
    }
    std::array<std::uint64_t, (1 << kFilterBits) / 64> filter_{};
    std::vector<Slot> slots_;
    std::uint32_t mask_ = 0;
    // Longest first: a typical frame is decided by the first probe.
    std::array<LengthMask, 129> lengths_{};
    int lengthCount_ = 0;
};

} // namespace tarnwick
