// What the devices are doing now, in the words of the desktop: a rate as the tray's tooltip and
// the Devices tab show it, and the tooltip's lines of the busiest devices.
#pragma once

#include "monitor/devices/LiveDevices.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tarnwick {

// Bytes per second in the program's units (KB of 1024 bytes, MB of 1048576): "512 B/s",
// "3.4 KB/s", "1.2 MB/s", with the locale's decimal separator.
QString DeviceRateText(std::int64_t bytesPerSecond, const QLocale &locale);

// Up to `count` lines "Laptop 1.2 MB/s", the devices with the highest DownRate + UpRate first;
// only devices with traffic, never the unattributed rest (it is no device). Names longer than
// `nameChars` are elided, so that a line stays within what a panel's tooltip shows.
QStringList TopDeviceLines(const LiveDevices &devices, const QLocale &locale, int count = 3, int nameChars = 18);

} // namespace tarnwick
