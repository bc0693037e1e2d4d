// The devices' names. A name given by the user in [Devices] of tarnwick.ini (MAC = name) wins;
// else the host name of the device's DHCP lease (dnsmasq's leases file, ISC dhcpd's
// dhcpd.leases, systemd-networkd's lease files); else the reverse DNS name of one of its
// addresses; else the vendor of its MAC from the system's OUI table (ieee-data); else the MAC
// (or, for a device known by its address, the address).
//
// [Devices] also holds where the lease files and the OUI table are (dnsmasqleases, dhcpdleases,
// networkdleases, oui), whether names are looked up in reverse DNS (reversedns, 1), and the MACs of
// the capturing machine itself (self: its traffic is its own, not a device's), and whether the
// monitor counts per device at all (count, 1).
#pragma once

#include "monitor/devices/DeviceTable.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <vector>

namespace tarnwick {

struct DevicesSettings {
    std::map<QString, QString> Names; // canonical MAC -> name
    QString DnsmasqLeases = QStringLiteral("/var/lib/misc/dnsmasq.leases");
    QString DhcpdLeases = QStringLiteral("/var/lib/dhcp/dhcpd.leases");
    QString NetworkdLeases = QStringLiteral("/run/systemd/netif/leases"); // a folder of lease files, or one file
    QString Oui = QStringLiteral("/usr/share/ieee-data/oui.txt");
    bool ReverseDns = true;
    std::vector<DeviceKey> OwnMacs;
    // count: per-device counting at all (1); 0 switches it off. A value that is neither keeps
    // it on and says so in CountProblem.
    bool Count = true;
    QString CountProblem;
};

// [Devices] of tarnwick.ini in the settings folder (SettingsDirectory() when empty).
DevicesSettings ReadDevicesSettings(const QString &settingsFolder = QString());
// The same from the section's text (tests).
DevicesSettings ParseDevicesSection(const QByteArray &iniText);

// Gives the device of MAC `mac` (any spelling CanonicalMac takes) the name `name` in [Devices] of
// tarnwick.ini in `settingsFolder` (SettingsDirectory() when empty); an empty name takes the
// user's name away, so the next source of names applies. False with a message when the MAC is not
// one, the name holds a line break or is longer than 64 characters, or the file refuses the write.
bool SetDeviceName(const QString &settingsFolder, const QString &mac, const QString &name, QString &error);

// Host names by MAC (canonical) and by address, from a lease file's text.
struct LeaseNames {
    std::map<QString, QString> ByMac;
    std::map<QString, QString> ByAddress;
};
void ReadDnsmasqLeases(const QByteArray &text, LeaseNames &into);
void ReadDhcpdLeases(const QByteArray &text, LeaseNames &into);
void ReadNetworkdLease(const QByteArray &text, LeaseNames &into);
// Vendors of the given OUIs (the first three bytes, "02:11:22") from oui.txt's text.
std::map<QString, QString> ReadOuiVendors(const QByteArray &text, const QStringList &prefixes);

// Reverse DNS names of the addresses, looked up at once on threads of their own; what has not
// come back within `budget` stays unnamed. Never called on the capture or the tick path.
std::map<QString, QString> ReverseNames(const QStringList &addresses, std::chrono::milliseconds budget);

class DeviceNames {
public:
    // Reads the lease files that exist (and, for `vendorsOf`, the OUI table).
    DeviceNames(const DevicesSettings &settings, const QStringList &vendorsOf = {});
    // Reverse DNS names to use (address -> name).
    void SetReverse(std::map<QString, QString> names) { reverse_ = std::move(names); }
    // The name of the device of key text `key` with its addresses (the newest last).
    QString Name(const QString &key, const QStringList &addresses) const;
    const LeaseNames &Leases() const { return leases_; }

private:
    const DevicesSettings &settings_;
    LeaseNames leases_;
    std::map<QString, QString> vendors_;
    std::map<QString, QString> reverse_;
};

} // namespace tarnwick
