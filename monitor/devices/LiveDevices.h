// What the household's devices are doing now, as the engine hands it to its listeners every few
// seconds while per-device counting is on (the desktop's tooltip and panel, the service's
// "devices" event, the per-device alerts). Made off the capture path, from the device table's
// figures that the tick books; a listener only reads it.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace tarnwick {

struct LiveDevice {
    // DeviceKey::Text(): the MAC in lower case with colons, the address of a device known by its
    // address, "other" (past the table's bound) or "unattributed".
    QString Key;
    QString Mac;            // empty unless the device is known by its MAC
    QString Name;           // as DeviceNames gives it (a user-given name wins)
    QStringList Addresses;  // the latest seen, newest last
    std::int64_t DownRate = 0; // bytes per second over the interval since the previous update
    std::int64_t UpRate = 0;
    std::int64_t RunDown = 0;  // bytes since this monitor started (a counter: it never goes down)
    std::int64_t RunUp = 0;
    std::int64_t DayDown = 0;  // bytes of the current local day, what the history held at start included
    std::int64_t DayUp = 0;
    // Bytes that count against the monthly allowance in its current cycle (free hours left out,
    // as for the totals); 0 when the plan is not an allowance.
    std::int64_t CycleCounted = 0;
};

struct LiveDevices {
    double UnixTime = 0.0;  // the tick the figures were made at, seconds since 1970
    double Interval = 0.0;  // seconds the rates are averaged over
    // Every device seen in this run, highest DownRate + UpRate first (then DayDown + DayUp);
    // the "unattributed" record, when it has traffic, is among them like any other.
    std::vector<LiveDevice> Devices;
};

} // namespace tarnwick
