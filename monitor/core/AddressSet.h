// A small set of IPv4 addresses for the packet handler: built from the texts of an address list
// on the user-interface thread, looked up once or twice per frame on the capture thread.
// Lookup cost does not grow with the number of entries; lookups never allocate.
#pragma once

#include <QStringList>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

// Parses the canonical dotted-decimal text of an IPv4 address ("192.168.0.5"): four numbers
// 0..255 without leading zeros, signs or blanks. Anything else (e.g. "192.168.000.005",
// "no ip defined", "300.1.1.1") is not an address and yields nothing. The result is the
// address in network byte order read as a big-endian number (192.168.0.5 -> 0xC0A80005).
std::optional<std::uint32_t> ParseCanonicalIPv4(std::string_view text);

// The canonical text of an address given as a big-endian number.
QString FormatIPv4(std::uint32_t address);

class AddressSet {
public:
    AddressSet();
    // Replaces the contents with the canonical addresses among the texts; others are skipped.
    void Assign(const QStringList &texts);
    bool Contains(std::uint32_t address) const noexcept
    {
        std::uint32_t i = Hash(address) & mask_;
        for (;;) {
            const std::uint32_t v = slots_[i];
            if (v == address && used_[i]) return true;
            if (!used_[i]) return false;
            i = (i + 1) & mask_;
        }
    }
    bool Empty() const noexcept { return count_ == 0; }

private:
    static std::uint32_t Hash(std::uint32_t a) noexcept
    {
        a ^= a >> 16;
        a *= 0x7feb352dU;
        a ^= a >> 15;
        return a;
    }
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint8_t> used_;
    std::uint32_t mask_ = 0;
    std::size_t count_ = 0;
};

} // namespace tarnwick
