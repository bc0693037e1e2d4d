// The lines of the adapter list and the adapter a first start chooses. On Linux the capture
// library has no description for almost any device, so the line says what the device is instead:
// its name, kind and addresses, enough to tell the satellite adapter at a glance.
#pragma once

#include <QString>
#include <QStringList>

struct pcap_if;

namespace tarnwick {

// "eth0 - Ethernet, 192.168.1.10, fe80::1": name, kind (when known) and addresses in the list's
// order. Kind and addresses are left out when there are none.
QString DeviceLine(const QString &name, const QString &kind, const QStringList &addresses);

// The line of a device the capture library listed: its description when it has one, otherwise
// DeviceLine with the kind read from the system and the device's IPv4 and IPv6 addresses.
QString AdapterLine(const pcap_if *device);

// The kind of a network device by its system name ("Ethernet", "Wireless", "Loopback", "Tunnel",
// "PPP"), empty when unknown.
QString DeviceKind(const QString &name);

// The device that carries the default route (IPv4 first, then IPv6; of several, the one of the
// lowest metric), empty when there is none. `procNet` is the folder of the routing tables.
QString DefaultRouteDevice(const QString &procNet = QStringLiteral("/proc/net"));

} // namespace tarnwick
