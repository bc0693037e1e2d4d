// The devices' names: [Devices] wins over a lease, a lease over reverse DNS, reverse DNS over the
// vendor, and the MAC is the last resort; the lease files and the OUI table in the forms their
// programs write them.
#include "monitor/devices/DeviceNames.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace tarnwick {
namespace {

TEST(DeviceNamesTest, LeaseFilesAsTheirServersWriteThem)
{
    LeaseNames names;
    // All three readers add to the same LeaseNames, which is checked only at the end. The "*" line
    // must leave no entry in either map, and the DHCPv6 line has no MAC to file its name under, so
    // "tablet" may appear by address only.
    ReadDnsmasqLeases("1765800000 02:11:22:33:44:01 192.168.0.10 laptop 01:02:11:22:33:44:01\n"
                      "1765800000 02:11:22:33:44:09 192.168.0.19 * *\n" // no host name
                      "duid 00:01:00:01:2c:aa:bb:cc:02:00:00:00:00:fe\n"
                      "1765800000 1234567 2001:db8:17:a05::77 tablet 00:01:00:01:11\n", // DHCPv6: an IAID, no MAC
                      names);
    ReadDhcpdLeases("# The format of this file is documented in the dhcpd.leases(5) manual page.\n"
                    "lease 192.168.0.30 {\n  starts 3 2025/12/17 10:00:00;\n  binding state active;\n"
                    "  hardware ethernet 02:11:22:33:44:3A;\n  client-hostname \"old-name\";\n}\n"
                    "lease 192.168.0.30 {\n  hardware ethernet 02:11:22:33:44:3a;\n  client-hostname \"printer\";\n}\n"
                    "lease 192.168.0.31 {\n  hardware ethernet 02:11:22:33:44:3b;\n}\n",
                    names);
    // The client ID is a hardware type byte, 01 for Ethernet, followed by the MAC: 01 02112233444f
    // gives 02:11:22:33:44:4f.
    ReadNetworkdLease("# This is private data. Do not parse.\nADDRESS=192.168.0.40\nHOSTNAME=tv\nCLIENTID=0102112233444f\n",
                      names);
    const std::map<QString, QString> byMac = {
        {"02:11:22:33:44:01", "laptop"}, {"02:11:22:33:44:3a", "printer"}, {"02:11:22:33:44:4f", "tv"}};
    const std::map<QString, QString> byAddress = {{"192.168.0.10", "laptop"},
                                                  {"2001:db8:17:a05::77", "tablet"},
                                                  {"192.168.0.30", "printer"},
                                                  {"192.168.0.40", "tv"}};
    // Whole maps are compared, so an entry too many fails as surely as a missing one.
    EXPECT_EQ(names.ByMac, byMac);
    EXPECT_EQ(names.ByAddress, byAddress);
}

TEST(DeviceNamesTest, OuiTableGivesTheVendorsAskedFor)
{
    const QByteArray oui = "OUI/MA-L                                                    Organization\n"
                           "company_id                                                  Organization\n\n"
                           "02-11-22   (hex)\t\tExample Devices Ltd\n"
                           "021122     (base 16)\t\tExample Devices Ltd\n"
                           "\t\t\t\tSomewhere\n\n"
                           "02-AA-BB   (hex)\t\tOther Maker\n";
    // The prefix is asked for with colons though the table writes hyphens or none, and Other Maker
    // must stay out because 02:AA:BB was not asked for.
    EXPECT_EQ(ReadOuiVendors(oui, {"02:11:22"}), (std::map<QString, QString>{{"02:11:22", "Example Devices Ltd"}}));
}

TEST(DeviceNamesTest, EachSourceInItsTurn)
{
    QTemporaryDir dir;
    const QString leases = dir.filePath("dnsmasq.leases");
    const QString oui = dir.filePath("oui.txt");
    {
        // The inner block matters: both files are flushed and closed when it ends, before anything
        // reads them by path.
        QFile f(leases);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("1765800000 02:11:22:33:44:01 192.168.0.10 lease-name *\n"
                "1765800000 02:11:22:33:44:02 192.168.0.11 phone *\n"
                "1765800000 02:11:22:33:44:77 192.168.0.17 by-address *\n"); // another MAC: found by address
        QFile o(oui);
        ASSERT_TRUE(o.open(QIODevice::WriteOnly));
        o.write("02-11-22   (hex)\t\tExample Devices Ltd\n");
    }
    // The MAC under [Main] must not become a name, [devices] has to match in lower case, and the
    // hyphenated MAC has to come back with colons. Both %3 entries point at a file that is never
    // created.
    const DevicesSettings settings = ParseDevicesSection(
        QStringLiteral("[Main]\n02:11:22:33:44:05=not this section\n[devices]\n; comment\n02-11-22-33-44-01 = Ann's laptop\n"
                       "DnsmasqLeases=%1\noui=%2\nreversedns=0\nself=02:00:00:00:00:fe, 02:00:00:00:00:fd\n"
                       "dhcpdleases=%3\nnetworkdleases=%3\n")
            .arg(leases, oui, dir.filePath("none"))
            .toUtf8());
    EXPECT_FALSE(settings.ReverseDns);
    // ASSERT rather than EXPECT, as the next line indexes the second element.
    ASSERT_EQ(settings.OwnMacs.size(), 2u);
    EXPECT_EQ(settings.OwnMacs[1].Text(), "02:00:00:00:00:fd");
    EXPECT_EQ(settings.Names, (std::map<QString, QString>{{"02:11:22:33:44:01", "Ann's laptop"}}));
    const QStringList keys = {"02:11:22:33:44:01", "02:11:22:33:44:02", "02:11:22:33:44:03",
                              "02:11:22:33:44:04", "02:99:00:00:00:01", "02:11:22:33:44:07", "192.168.0.17"};
    DeviceNames names(settings, keys);
    names.SetReverse({{"192.168.0.13", "tv.home.arpa"}});
    const struct {
        const char *key;
        QStringList addresses;
        const char *name;
    } cases[] = {
        {"02:11:22:33:44:01", {"192.168.0.10"}, "Ann's laptop"},          // [Devices] over the lease
        {"02:11:22:33:44:02", {"192.168.0.99"}, "phone"},                 // the lease by MAC
        {"02:11:22:33:44:03", {"192.168.0.13"}, "tv.home.arpa"},          // reverse DNS
        {"02:11:22:33:44:04", {"192.168.0.14"}, "Example Devices Ltd"},   // the vendor
        {"02:99:00:00:00:01", {"192.168.0.15"}, "02:99:00:00:00:01"},     // nothing: the MAC
        {"02:11:22:33:44:07", {"192.168.0.16", "192.168.0.17"}, "by-address"}, // the lease of an address
        {"192.168.0.17", {}, "by-address"},                                 // a device known by its address
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(names.Name(QString::fromLatin1(c.key), c.addresses).toStdString(), c.name);
    }
}

TEST(DeviceNamesTest, NameGivenAndTakenBackInTheSettings)
{
    QTemporaryDir dir;
    QFile ini(dir.filePath("tarnwick.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[System]\r\nfapbytes=5\r\n");
    ini.close();

    QString error;
    // The key goes in with hyphens and capitals and the name with spaces around it; both are read
    // back normalised.
    ASSERT_TRUE(SetDeviceName(dir.path(), "02-11-22-33-44-AA", "  Living room TV ", error)) << error.toStdString();
    DevicesSettings s = ReadDevicesSettings(dir.path());
    EXPECT_EQ(s.Names["02:11:22:33:44:aa"], "Living room TV");
    // Only the read and write bits of group and others are masked in; the owner's are not checked.
    EXPECT_EQ(QFile::permissions(ini.fileName()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFileDevice::Permissions{});
    // The rest of the file is as it was.
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // The file is opened without text mode, so the CRLF line ends are compared byte for byte.
    EXPECT_TRUE(ini.readAll().startsWith("[System]\r\nfapbytes=5\r\n"));
    ini.close();

    ASSERT_TRUE(SetDeviceName(dir.path(), "02:11:22:33:44:aa", "", error));
    // count() is used because operator[] would give an empty string for a missing entry and for an
    // empty name alike.
    EXPECT_EQ(ReadDevicesSettings(dir.path()).Names.count("02:11:22:33:44:aa"), 0u);

    for (const auto &[mac, name] : std::vector<std::pair<QString, QString>>{
             {"not-a-mac", "x"}, {"02:11:22:33:44:aa", "two\nlines"}, {"02:11:22:33:44:aa", QString(65, 'n')}}) {
        // Cleared on each pass, so a message left by the case before cannot satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(SetDeviceName(dir.path(), mac, name, error)) << mac.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
} // namespace tarnwick
