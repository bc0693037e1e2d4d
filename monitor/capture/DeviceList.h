// The capture library's list of devices, owned by whoever asked for it and released when that
// owner is done: a capture thread is handed a device's name, never the list.
#pragma once

#include <QString>
#include <QStringList>

struct pcap_if;

namespace tarnwick {

class DeviceList {
public:
    DeviceList(); // asks the library (pcap_findalldevs)
    ~DeviceList();
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    // False when the library could not list the devices; Error() then says why.
    bool Ok() const { return ok_; }
    const QString &Error() const { return error_; }
    // The first device (its successors by `next`), null when there is none.
    const pcap_if *First() const { return first_; }
    // The devices' system names, in the library's order.
    QStringList Names() const;

private:
    pcap_if *first_ = nullptr;
    bool ok_ = false;
    QString error_;
};

} // namespace tarnwick
