#include "monitor/core/AddressSet.h"

#include <charconv>

namespace tarnwick {

std::optional<std::uint32_t> ParseCanonicalIPv4(std::string_view text)
{
    std::uint32_t result = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::size_t len = pos - start;
        if (len == 0 || len > 3) return std::nullopt;
        if (len > 1 && text[start] == '0') return std::nullopt; // leading zero: not canonical
        unsigned value = 0;
        // The result needs no check: one to three digits are known to be there.
        std::from_chars(text.data() + start, text.data() + pos, value);
        if (value > 255) return std::nullopt;
        result = (result << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return result;
}

QString FormatIPv4(std::uint32_t a)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xFF).arg((a >> 8) & 0xFF).arg(a & 0xFF);
}

// One unused slot with mask 0 lets Contains end at once on a set that was never assigned.
AddressSet::AddressSet() : slots_(1, 0), used_(1, 0), mask_(0) {}

void AddressSet::Assign(const QStringList &texts)
{
    std::vector<std::uint32_t> addresses;
    addresses.reserve(texts.size());
    for (const QString &t : texts) {
        const QByteArray latin = t.toLatin1();
        if (auto a = ParseCanonicalIPv4(std::string_view(latin.constData(), latin.size()))) addresses.push_back(*a);
    }
    // A power of two, so that masking replaces a modulo, with free slots left to end every probe:
    // 3 addresses need at least 7 slots and get 8.
    std::size_t capacity = 1;
    while (capacity < addresses.size() * 2 + 1) capacity <<= 1; // load factor at most one half
    slots_.assign(capacity, 0);
    used_.assign(capacity, 0);
    mask_ = static_cast<std::uint32_t>(capacity - 1);
    count_ = 0;
    for (std::uint32_t a : addresses) {
        std::uint32_t i = Hash(a) & mask_;
        while (used_[i] && slots_[i] != a) i = (i + 1) & mask_;
        if (!used_[i]) {
            used_[i] = 1;
            slots_[i] = a;
            ++count_;
        }
    }
}

} // namespace tarnwick
