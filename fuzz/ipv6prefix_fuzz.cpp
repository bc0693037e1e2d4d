// Fuzzes the IPv6 prefix texts of the settings and the dialog, and the prefix set built from
// them. Input: texts separated by ',' (read as UTF-8), then after a '|' raw bytes taken as
// addresses to look up. Checks:
// - a text that reads holds nothing but an address's and a length's characters, and its prefix
//   has no host bit set;
// - the canonical text reads back to the same prefix and is its own canonical text;
// - the set holds every prefix it was given, and answers every lookup as a plain scan of the
//   prefixes does.
#include "monitor/core/Ipv6Prefix.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tarnwick;

namespace {

void Check(bool ok, const char *what, const QString &text = {})
{
    if (!ok) {
        std::fprintf(stderr, "ipv6 prefix: %s: \"%s\"\n", what, text.toUtf8().toPercentEncoding(":/.").constData());
        std::abort();
    }
}

bool Plain(const QString &text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex && u != ':' && u != '.' && u != '/') return false;
    }
    return true;
}

bool Within(const Ipv6Prefix &p, const Ipv6Address &a) { return MaskIpv6(a, p.Length) == p.Address; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 8192) return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype bar = input.indexOf('|');
    const QByteArray texts = bar < 0 ? input : input.left(bar);
    const QByteArray lookups = bar < 0 ? QByteArray() : input.mid(bar + 1);

    std::vector<Ipv6Prefix> prefixes;
    for (const QByteArray &piece : texts.split(',')) {
        for (const QString &text : {QString::fromUtf8(piece), QString::fromLatin1(piece)}) {
            const auto p = ParseIpv6Prefix(text);
            if (!p) continue;
            Check(Plain(text), "read with a character no address or length has", text);
            Check(p->Length >= 0 && p->Length <= 128, "length out of range", text);
            Check(MaskIpv6(p->Address, p->Length) == p->Address, "host bits left set", text);
            const QString canonical = FormatIpv6Prefix(*p);
            const auto again = ParseIpv6Prefix(canonical);
            Check(again.has_value() && *again == *p, "the canonical text reads otherwise", text);
            Check(FormatIpv6Prefix(*again) == canonical, "the canonical text is not its own", text);
            if (prefixes.size() < 64) prefixes.push_back(*p);
        }
    }
    if (prefixes.empty()) return 0;

    PrefixSet set;
    set.Assign(prefixes);
    Check(!set.Empty(), "a set of prefixes is empty");
    for (const Ipv6Prefix &p : prefixes) Check(set.Contains(p.Address), "a prefix is not in its set", FormatIpv6Prefix(p));

    const auto scan = [&prefixes](const Ipv6Address &a) {
        for (const Ipv6Prefix &p : prefixes)
            if (Within(p, a)) return true;
        return false;
    };
    for (qsizetype at = 0; at + 16 <= lookups.size(); at += 16) {
        const Ipv6Address a = ReadIpv6(reinterpret_cast<const unsigned char *>(lookups.constData() + at));
        Check(set.Contains(a) == scan(a), "a lookup differs from a scan");
        // The same address with its low bits set from a prefix (an address inside it).
        for (const Ipv6Prefix &p : prefixes) {
            const Ipv6Address inside{p.Address.Hi | (a.Hi & ~MaskIpv6({~0ULL, ~0ULL}, p.Length).Hi),
                                     p.Address.Lo | (a.Lo & ~MaskIpv6({~0ULL, ~0ULL}, p.Length).Lo)};
            Check(set.Contains(inside), "an address inside a prefix is not in the set", FormatIpv6Prefix(p));
        }
    }
    return 0;
}
