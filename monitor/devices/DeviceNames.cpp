/*
 * Works out what to call a device from settings, DHCP lease files, reverse DNS and the vendor
 * table. The parsers take text rather than paths, so reading a file and making sense of it stay
 * apart, and an unreadable file simply gives no names. The DeviceNames constructor reads the lease
 * files and the vendors once; reverse DNS names come in separately, from ReverseNames through
 * SetReverse, and Name then only searches the maps in memory. MACs are brought to the form
 * CanonicalMac gives before they become map keys, which is what lets the sources be matched with
 * each other.
 */
#include "monitor/devices/DeviceNames.h"

#include "monitor/core/Core.h"
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnwick {

namespace {

// A file that cannot be opened reads as empty text, so a lease file of a DHCP server that is not
// installed needs no check by the callers.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// A host name as a lease gives it; "*" and empty are none.
QString HostName(QString name)
{
    name = name.trimmed();
    // The size check keeps a lone quote, which is both first and last character, from being cut as
    // a pair.
    if (name.startsWith(QLatin1Char('"')) && name.endsWith(QLatin1Char('"')) && name.size() >= 2) name = name.mid(1, name.size() - 2);
    if (name == QLatin1String("*")) return QString();
    return name;
}

} // namespace

// Settings not mentioned in the text keep the defaults of DevicesSettings. When a key is repeated,
// the last line wins, except for self, whose MACs add up.
DevicesSettings ParseDevicesSection(const QByteArray &iniText)
{
    DevicesSettings s;
    bool inSection = false;
    for (QByteArray raw : iniText.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other header ends the section, and a second [Devices] header further down opens
            // it again.
            inSection = line.compare(QLatin1String("[Devices]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines without an equals sign as well as those with nothing before it.
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        const QString k = key.toLower();
        // A key that reads as a MAC is a device's name; only the rest are compared with the
        // setting names. An empty value gives no entry, so the next source of names is used.
        if (const auto mac = CanonicalMac(key)) {
            if (!value.isEmpty()) s.Names[*mac] = value;
        } else if (k == QLatin1String("dnsmasqleases")) {
            s.DnsmasqLeases = value;
        } else if (k == QLatin1String("dhcpdleases")) {
            s.DhcpdLeases = value;
        } else if (k == QLatin1String("networkdleases")) {
            s.NetworkdLeases = value;
        } else if (k == QLatin1String("oui")) {
            s.Oui = value;
        } else if (k == QLatin1String("reversedns")) {
            // Only 0 switches it off; any other value, an empty one included, leaves it on.
            s.ReverseDns = value != QLatin1String("0");
        } else if (k == QLatin1String("count")) {
            s.Count = value != QLatin1String("0");
            s.CountProblem = value == QLatin1String("0") || value == QLatin1String("1")
                                 ? QString()
                                 : QStringLiteral("[Devices] count is \"%1\", not 0 or 1: per-device counting stays on").arg(value);
        } else if (k == QLatin1String("self")) {
            // MACs may be parted by spaces, commas or both. Entries that do not parse, or that
            // parse as another kind of key, are dropped without a message.
            for (const QString &m : value.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts))
                if (const auto key = DeviceKey::Parse(m); key && key->Kind == DeviceKind::Mac) s.OwnMacs.push_back(*key);
        }
    }
    return s;
}

bool SetDeviceName(const QString &settingsFolder, const QString &mac, const QString &name, QString &error)
{
    // The entry is written under the canonical spelling, so naming the same device again in
    // another spelling reaches the same key.
    const auto key = CanonicalMac(mac);
    if (!key) {
        error = QStringLiteral("\"%1\" is not a MAC address").arg(mac);
        return false;
    }
    const QString value = name.trimmed();
    // The file is read line by line, so a break inside the name would turn its remainder into a
    // line of its own. Breaks at either end are already gone with the trimming.
    if (value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'))) {
        error = QStringLiteral("a device's name is one line");
        return false;
    }
    if (value.size() > 64) {
        error = QStringLiteral("a device's name has at most 64 characters");
        return false;
    }
    const QString folder = settingsFolder.isEmpty() ? SettingsDirectory() : settingsFolder;
    try {
        IniFile ini(QDir(folder).filePath(QStringLiteral("tarnwick.ini")));
        // MACs with the household's names for them: the owner's to read only.
        ini.SetPrivate();
        ini.WriteString(QStringLiteral("Devices"), *key, value);
    } catch (const IniWriteError &e) {
        error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

DevicesSettings ReadDevicesSettings(const QString &settingsFolder)
{
    const QString folder = settingsFolder.isEmpty() ? SettingsDirectory() : settingsFolder;
    return ParseDevicesSection(ReadAll(QDir(folder).filePath(QStringLiteral("tarnwick.ini"))));
}

void ReadDnsmasqLeases(const QByteArray &text, LeaseNames &into)
{
    // "expiry MAC address hostname client-id"; a DHCPv6 line has an IAID where the MAC stands.
    for (const QByteArray &raw : text.split('\n')) {
        const QStringList f = QString::fromUtf8(raw).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Blank lines and the server's own duid line have fewer than four fields.
        if (f.size() < 4) continue;
        const QString name = HostName(f[3]);
        if (name.isEmpty()) continue;
        // An IAID is no MAC, so a DHCPv6 lease is noted by its address only.
        if (const auto mac = CanonicalMac(f[1])) into.ByMac[*mac] = name;
        into.ByAddress[f[2]] = name;
    }
}

void ReadDhcpdLeases(const QByteArray &text, LeaseNames &into)
{
    // lease ADDRESS { ... hardware ethernet MAC; ... client-hostname "NAME"; ... }
    // Later leases of the file are newer and win.
    static const QRegularExpression lease(QStringLiteral("lease\\s+([0-9a-fA-F.:]+)\\s*\\{([^}]*)\\}"));
    static const QRegularExpression hardware(QStringLiteral("hardware\\s+ethernet\\s+([0-9a-fA-F:]+)\\s*;"));
    static const QRegularExpression host(QStringLiteral("client-hostname\\s+\"([^\"]*)\"\\s*;"));
    const QString all = QString::fromUtf8(text);
    for (auto it = lease.globalMatch(all); it.hasNext();) {
        const auto m = it.next();
        const QString body = m.captured(2);
        const auto h = host.match(body);
        // A lease without a host name is passed over, so a name from an older lease of the same
        // device stays.
        if (!h.hasMatch()) continue;
        const QString name = HostName(h.captured(1));
        if (name.isEmpty()) continue;
        if (const auto hw = hardware.match(body); hw.hasMatch())
            if (const auto mac = CanonicalMac(hw.captured(1))) into.ByMac[*mac] = name;
        into.ByAddress[m.captured(1)] = name;
    }
}

// The text holds one lease. Its keys can come in any order, so the values are collected first and
// entered once all lines are read.
void ReadNetworkdLease(const QByteArray &text, LeaseNames &into)
{
    // KEY=VALUE lines: ADDRESS, HOSTNAME, and the client's MAC as CLIENTID (type 01 then the MAC,
    // in hex) or MAC.
    QString address, name, mac;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        const QString key = line.left(eq).toUpper();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("ADDRESS")) address = value;
        else if (key == QLatin1String("HOSTNAME")) name = HostName(value);
        else if (key == QLatin1String("MAC")) mac = CanonicalMac(value).value_or(QString());
        else if (key == QLatin1String("CLIENTID") && value.size() == 14 && value.startsWith(QLatin1String("01"))) {
            // Puts the colons in: 01021122334455 loses its leading 01 and becomes
            // 02:11:22:33:44:55.
            QString m;
            for (int i = 2; i < 14; i += 2) m += (m.isEmpty() ? QString() : QStringLiteral(":")) + value.mid(i, 2);
            mac = CanonicalMac(m).value_or(QString());
        }
    }
    // Without a host name there is nothing to enter, whatever else the lease holds.
    if (name.isEmpty()) return;
    if (!mac.isEmpty()) into.ByMac[mac] = name;
    if (!address.isEmpty()) into.ByAddress[address] = name;
}

std::map<QString, QString> ReadOuiVendors(const QByteArray &text, const QStringList &prefixes)
{
    // "02-11-22   (hex)\t\tVendor, Inc."
    std::map<QString, QString> out;
    // Saves going through the whole table when no vendor is asked for.
    if (prefixes.isEmpty()) return out;
    for (const QByteArray &raw : text.split('\n')) {
        const qsizetype hex = raw.indexOf("(hex)");
        // Also catches -1, for a line without the mark; a prefix such as 02-11-22 needs eight
        // characters before it.
        if (hex < 8) continue;
        QString prefix = QString::fromLatin1(raw.left(hex)).trimmed().toLower();
        prefix.replace(QLatin1Char('-'), QLatin1Char(':'));
        // The prefixes asked for must be in lower case with colons, as 02:11:22, since the table's
        // are brought to that form before comparing.
        if (prefix.size() != 8 || !prefixes.contains(prefix)) continue;
        out[prefix] = QString::fromUtf8(raw.mid(hex + 5)).trimmed();
    }
    return out;
}

// Takes no longer than about the budget, however many addresses there are, since each has its own
// thread. If one of three look-ups hangs, the other two names are returned when the budget runs
// out.
std::map<QString, QString> ReverseNames(const QStringList &addresses, std::chrono::milliseconds budget)
{
    struct Shared {
        std::mutex Lock;
        std::condition_variable Done;
        std::map<QString, QString> Names;
        int Left = 0;
    };
    // Shared ownership, because a thread that outlasts this call still locks and writes here after
    // the caller has gone on.
    auto shared = std::make_shared<Shared>();
    // Set before any thread starts, as each one counts it down when it finishes.
    shared->Left = int(addresses.size());
    for (const QString &a : addresses) {
        // Detached: a look-up that hangs past the budget is left behind, never waited for.
        std::thread([shared, a] {
            // Text that is neither an IPv4 nor an IPv6 address leaves the length at 0, which skips
            // the look-up below.
            sockaddr_storage ss{};
            socklen_t len = 0;
            const QByteArray text = a.toLatin1();
            auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                len = sizeof *v4;
            } else if (::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                len = sizeof *v6;
            }
            char host[NI_MAXHOST] = {};
            // NI_NAMEREQD makes an address without a name fail; otherwise the address itself would
            // come back as text and pass for a host name.
            const bool found = len && ::getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0;
            std::lock_guard lock(shared->Lock);
            if (found) shared->Names[a] = QString::fromUtf8(host);
            // Failed look-ups count down too, or the wait would use up the whole budget whenever
            // one address has no name.
            if (--shared->Left == 0) shared->Done.notify_all();
        }).detach();
    }
    std::unique_lock lock(shared->Lock);
    shared->Done.wait_for(lock, budget, [&] { return shared->Left == 0; });
    // Copied while the lock is still held, since late threads may be adding names.
    return shared->Names;
}

// Keeps a reference to the settings, which must therefore outlive this object.
DeviceNames::DeviceNames(const DevicesSettings &settings, const QStringList &vendorsOf) : settings_(settings)
{
    // Each reader overwrites what is already there, so for the same MAC or address networkd's name
    // wins over dnsmasq's, and dnsmasq's over dhcpd's.
    ReadDhcpdLeases(ReadAll(settings.DhcpdLeases), leases_);
    ReadDnsmasqLeases(ReadAll(settings.DnsmasqLeases), leases_);
    const QFileInfo networkd(settings.NetworkdLeases);
    if (networkd.isDir()) {
        for (const QFileInfo &f : QDir(settings.NetworkdLeases).entryInfoList(QDir::Files, QDir::Name))
            ReadNetworkdLease(ReadAll(f.filePath()), leases_);
    } else if (networkd.isFile()) {
        ReadNetworkdLease(ReadAll(settings.NetworkdLeases), leases_);
    }
    // Vendors are fetched only for keys with the length of a MAC (17 characters) that have neither
    // a user's name nor a lease name by MAC; the first 8 characters are the three-byte prefix.
    QStringList prefixes;
    for (const QString &key : vendorsOf)
        if (key.size() == 17 && !settings.Names.count(key) && !leases_.ByMac.count(key)) prefixes << key.left(8);
    if (!prefixes.isEmpty()) vendors_ = ReadOuiVendors(ReadAll(settings.Oui), prefixes);
}

// The first source that knows the device decides. Lease names are tried for all addresses before
// any reverse DNS name, so an older address with a lease beats the newest one with only a DNS
// name.
QString DeviceNames::Name(const QString &key, const QStringList &addresses) const
{
    if (auto it = settings_.Names.find(key); it != settings_.Names.end()) return it->second;
    if (auto it = leases_.ByMac.find(key); it != leases_.ByMac.end()) return it->second;
    QStringList all = addresses;
    if (!CanonicalMac(key)) all << key; // a device known by its address
    // Backwards, because the newest address stands last; a key that is itself an address was
    // appended and so comes first.
    for (auto a = all.crbegin(); a != all.crend(); ++a)
        if (auto it = leases_.ByAddress.find(*a); it != leases_.ByAddress.end()) return it->second;
    for (auto a = all.crbegin(); a != all.crend(); ++a)
        if (auto it = reverse_.find(*a); it != reverse_.end()) return it->second;
    if (key.size() == 17)
        if (auto it = vendors_.find(key.left(8)); it != vendors_.end()) return it->second;
    return key;
}

} // namespace tarnwick
