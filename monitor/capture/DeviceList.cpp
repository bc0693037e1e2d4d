#include "monitor/capture/DeviceList.h"

#include <pcap/pcap.h>

namespace tarnwick {

DeviceList::DeviceList()
{
    char error[PCAP_ERRBUF_SIZE] = {};
    ok_ = pcap_findalldevs(&first_, error) != -1;
    if (!ok_) {
        first_ = nullptr;
        error_ = QString::fromLocal8Bit(error);
    }
}

DeviceList::~DeviceList()
{
    if (first_) pcap_freealldevs(first_);
}

QStringList DeviceList::Names() const
{
    QStringList names;
    for (const pcap_if *d = first_; d; d = d->next) names << QString::fromLocal8Bit(d->name);
    return names;
}

} // namespace tarnwick
