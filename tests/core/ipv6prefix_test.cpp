// IPv6 prefixes as the lists hold them, the prefix table the packet handler looks them up in,
// and the section [IPv6] of the settings file beside the sections it must leave alone.
#include "monitor/core/Core.h"
#include "monitor/core/Ipv6Prefix.h"
#include "monitor/core/Core.h"
#include "monitor/core/Ipv6Settings.h"
#include "monitor/core/Settings.h"
#include "platform/IniFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>

using namespace tarnwick;

namespace {

Ipv6Address A(const char *text)
{
    unsigned char b[16];
    EXPECT_EQ(::inet_pton(AF_INET6, text, b), 1) << text;
    return ReadIpv6(b);
}

} // namespace

TEST(Ipv6Prefix, ReadsAnyFormOfTheAddressAndWritesTheCanonicalOne)
{
    struct Case {
        const char *text;
        const char *canonical; // nullptr: not a prefix
    };
    const Case cases[] = {
        {"2001:db8:17:a00::/56", "2001:db8:17:a00::/56"},
        {"2001:DB8:0017:0A00:0000::/56", "2001:db8:17:a00::/56"},
        {"2001:db8:17:aff::1/56", "2001:db8:17:a00::/56"}, // host bits cleared
        {"2001:db8::5", "2001:db8::5"},                     // an address is a /128
        {"2001:db8::5/128", "2001:db8::5"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"fe80::/10", "fe80::/10"},
        {"::/0", "::/0"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"2001:db8::/129", nullptr},
        {"2001:db8::/064", nullptr},
        {"2001:db8::/", nullptr},
        {"2001:db8::/6x", nullptr},
        {"2001:db8::/-1", nullptr},
        {"fe80::1%eth0", nullptr},
        {" 2001:db8::1", nullptr},
        {"2001:db8::1 ", nullptr},
        {"2001:db8:::1", nullptr},
        {"2001:db8::g", nullptr},
        {"192.168.0.5", nullptr},
        {"", nullptr},
        {"no ip defined", nullptr},
    };
    for (const Case &c : cases) {
        const auto p = ParseIpv6Prefix(QString::fromLatin1(c.text));
        ASSERT_EQ(p.has_value(), c.canonical != nullptr) << c.text;
        if (!p) continue;
        EXPECT_EQ(FormatIpv6Prefix(*p).toStdString(), c.canonical) << c.text;
        EXPECT_EQ(ParseIpv6Prefix(FormatIpv6Prefix(*p)), p) << c.text;
    }
    EXPECT_FALSE(ParseIpv6Prefix(QStringLiteral("2001:db8::\u00e9")));
    // A NUL ends the text for the system's reader, but not for the settings file or the dialog.
    for (const QByteArray &withNul : {QByteArray("2001:db8::1\0zz", 14), QByteArray("2001:db8:17::\0\0\0\x1f:/56", 21),
                                      QByteArray("::1\0", 4)})
        EXPECT_FALSE(ParseIpv6Prefix(QString::fromLatin1(withNul))) << withNul.toPercentEncoding(":/").constData();
}

TEST(Ipv6Prefix, AnAdaptersNetmaskGivesItsLength)
{
    unsigned char address[16], mask[16];
    ::inet_pton(AF_INET6, "2001:db8:1:2:a:b:c:d", address);
    const struct {
        const char *mask;
        const char *prefix;
    } cases[] = {{"ffff:ffff:ffff:ffff::", "2001:db8:1:2::/64"},
                 {"ffff:ffff:ffff:ff00::", "2001:db8:1::/56"},
                 {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:1:2:a:b:c:d"},
                 {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0", "2001:db8:1:2:a:b:c:0/124"},
                 {"::", "::/0"}};
    for (const auto &c : cases) {
        ::inet_pton(AF_INET6, c.mask, mask);
        EXPECT_EQ(FormatIpv6Prefix(PrefixOfAddress(address, mask)).toStdString(), c.prefix) << c.mask;
    }
}

TEST(PrefixSet, FindsAddressesInsideEveryEntryAndNothingElse)
{
    PrefixSet set;
    EXPECT_FALSE(set.Contains(A("::")));
    std::vector<Ipv6Prefix> prefixes;
    // 64 /64 networks, an address, a /56 twice and a /34: four lengths.
    for (int i = 0; i < 64; ++i)
        prefixes.push_back(*ParseIpv6Prefix(QStringLiteral("2001:db8:%1::/64").arg(i, 0, 16)));
    for (const char *t : {"2001:db8:ffff::53", "2001:db8:17:a00::/56", "2001:db8:17:a00::/56", "2001:db8:8000::/34"})
        prefixes.push_back(*ParseIpv6Prefix(QString::fromLatin1(t)));
    set.Assign(prefixes);
    const struct {
        const char *address;
        bool inside;
    } cases[] = {
        {"2001:db8:0::1", true},       {"2001:db8:3f::ffff:1", true}, {"2001:db8:3f:1::1", false},
        {"2001:db8:40::1", false},     {"2001:db8:ffff::53", true},   {"2001:db8:ffff::54", false},
        {"2001:db8:17:a00::1", true},  {"2001:db8:17:aff:ffff::", true}, {"2001:db8:17:b00::", false},
        {"2001:db8:8000::", true},     {"2001:db8:bfff:1::", true}, {"2001:db8:c000::", false},   {"2001:db8:7fff::", false},
        {"2001:db9::", false},         {"::", false},
    };
    for (const auto &c : cases) EXPECT_EQ(set.Contains(A(c.address)), c.inside) << c.address;

    set.Assign({*ParseIpv6Prefix("::/0")});
    EXPECT_TRUE(set.Contains(A("ff02::1")));
    set.Assign({});
    EXPECT_TRUE(set.Empty());
    EXPECT_FALSE(set.Contains(A("2001:db8::1")));
}

// Lists whose lengths lie a few bits apart (the table spreads the shorter into the longer, across
// the middle of the address too), a list too large to spread whole, and crowded tables: every
// answer, for one address and for two at once, must be the one a scan of the list gives.
TEST(PrefixSet, AnswersAsAScanOfTheListWhateverItsShape)
{
    auto inside = [](const std::vector<Ipv6Prefix> &list, const Ipv6Address &a) {
        for (const Ipv6Prefix &p : list)
            if (MaskIpv6(a, p.Length) == p.Address) return true;
        return false;
    };
    std::uint64_t seed = 0x243F6A8885A308D3ULL;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed ^ (seed >> 29);
    };
    auto prefix = [](std::uint64_t hi, std::uint64_t lo, int length) {
        return Ipv6Prefix{MaskIpv6({hi, lo}, length), length};
    };
    const std::uint64_t net = 0x20010DB800170000ULL;
    std::vector<std::vector<Ipv6Prefix>> lists(5);
    for (std::uint64_t i = 0; i < 7; ++i) lists[0].push_back(prefix(net | 0xA00 | i, 0, 64));
    lists[0].push_back(prefix(net | 0xA00, 0, 56)); // /56 beside /64s inside and outside it
    lists[1] = {prefix(net, 0, 60), prefix(net | 0x20, 0, 64), prefix(net, 0x1ULL << 62, 66)}; // across the middle
    lists[2] = {prefix(net, 0x50, 124), prefix(net, 0x51, 128), prefix(net, 0x7F, 128), prefix(net, 0, 121)};
    for (std::uint64_t i = 0; i < 16; ++i) lists[3].push_back(prefix(net | (i << 8), 0, 56)); // 4096 /64s: too many
    for (std::uint64_t i = 0; i < 40; ++i) lists[3].push_back(prefix(net | (i << 8) | i, 0, 64));
    for (int i = 0; i < 3000; ++i) lists[3].push_back(prefix(net | (next() & 0xFFFF) << 16, 0, 48));
    for (int i = 0; i < 3000; ++i) lists[4].push_back(prefix(net | (next() & 0xFFFF), next() & ~0xFULL, 124));
    for (std::size_t n = 0; n < lists.size(); ++n) {
        PrefixSet set;
        set.Assign(lists[n]);
        std::vector<Ipv6Address> probes;
        for (const Ipv6Prefix &p : lists[n]) { // each entry's first and last address, and just past it
            const Ipv6Address last{p.Address.Hi | ~MaskIpv6({~0ULL, ~0ULL}, p.Length).Hi,
                                   p.Address.Lo | ~MaskIpv6({~0ULL, ~0ULL}, p.Length).Lo};
            probes.push_back(p.Address);
            probes.push_back(last);
            probes.push_back({last.Hi + (last.Lo == ~0ULL), last.Lo + 1});
        }
        for (int i = 0; i < 2000; ++i) probes.push_back({net | (next() & 0xFFFF), next() & 0xFFF});
        for (std::size_t i = 0; i < probes.size(); ++i)
            ASSERT_EQ(set.Contains(probes[i]), inside(lists[n], probes[i])) << "list " << n << " probe " << i;
    }
}

TEST(Ipv6Prefix, LinkLocalUniqueLocalAndMulticastByTheirFirstBits)
{
    EXPECT_TRUE(IsLinkOrUniqueLocal(A("fe80::1")));
    EXPECT_TRUE(IsLinkOrUniqueLocal(A("febf:ffff::1")));
    EXPECT_FALSE(IsLinkOrUniqueLocal(A("fec0::1")));
    EXPECT_TRUE(IsLinkOrUniqueLocal(A("fc00::1")));
    EXPECT_TRUE(IsLinkOrUniqueLocal(A("fdff::1")));
    EXPECT_FALSE(IsLinkOrUniqueLocal(A("fe00::1")));
    EXPECT_FALSE(IsLinkOrUniqueLocal(A("2001:db8::1")));
    EXPECT_TRUE(IsIpv6Multicast(A("ff02::fb")));
    EXPECT_FALSE(IsIpv6Multicast(A("fe80::1")));
}

TEST(Ipv6Settings, TheSectionIsReadWrittenAndLeavesTheOtherSectionsAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString prefix = dir.path() + QLatin1Char('/');
    const QString path = prefix + "tarnwick.ini";

    // Absent: IPv6 counted, the adapter's prefixes used, both lists empty.
    {
        MonitorState s;
        s.CountIpv6 = false;
        s.Ipv6UseAdapterPrefixes = false;
        LoadIpv6Settings(s, IniFile(path));
        EXPECT_TRUE(s.CountIpv6);
        EXPECT_TRUE(s.Ipv6UseAdapterPrefixes);
        EXPECT_TRUE(s.Ipv6LocalPrefixes.isEmpty());
    }

    const QByteArray before = "[System]\nuse192=0\nlanIPCount=1\n[LANIPS]\nIP0=192.168.0.5\n";
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    MonitorState s;
    SetIpv6LocalPrefixes(s, {"2001:db8:17:a00::/56", "garbage"});
    SetIpv6IgnoredPrefixes(s, {"2001:db8:bad::53"});
    SetIpv6Choices(s, false, false);
    SaveIpv6Settings(s, prefix);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    EXPECT_TRUE(after.startsWith(before)) << after.toStdString();
    EXPECT_TRUE(after.contains("[IPv6]")) << after.toStdString();

    MonitorState loaded;
    OptionsView view;
    LoadSettings(loaded, view, 45000.0, prefix);
    EXPECT_FALSE(loaded.CountIpv6);
    EXPECT_FALSE(loaded.Ipv6UseAdapterPrefixes);
    EXPECT_EQ(loaded.Ipv6LocalPrefixes, (QStringList{"2001:db8:17:a00::/56", "garbage"}));
    EXPECT_EQ(loaded.Ipv6IgnoredPrefixes, QStringList{"2001:db8:bad::53"});
    EXPECT_TRUE(loaded.Ipv6LocalSet.Contains(A("2001:db8:17:a01::1")));
    EXPECT_TRUE(loaded.Ipv6IgnoredSet.Contains(A("2001:db8:bad::53")));
    EXPECT_EQ(loaded.LanIps, QStringList{"192.168.0.5"}); // the IPv4 lists as before
    EXPECT_FALSE(loaded.UseAll192);
}

// An installed program keeps its settings in a folder of their own, apart from the program's:
// the section is saved there, where the rest of the settings are, not beside the program.
TEST(Ipv6Settings, TheSectionIsSavedInTheSettingsFolder)
{
    QTemporaryDir program, settings;
    ASSERT_TRUE(program.isValid() && settings.isValid());
    SetProgramDirectory(program.path());
    SetSettingsDirectory(settings.path());
    MonitorState s;
    SetIpv6Choices(s, false, true);
    SaveIpv6Settings(s, QString());
    EXPECT_FALSE(QFile::exists(program.path() + "/tarnwick.ini"));
    MonitorState loaded;
    OptionsView view;
    LoadSettings(loaded, view, 45000.0);
    EXPECT_FALSE(loaded.CountIpv6);
    SetSettingsDirectory(QString());
    SetProgramDirectory(QString());
}
