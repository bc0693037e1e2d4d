// The report of `tarnwick devices` as a function: each device's usage over a span from the usage
// database with the household's totals over the same span and the devices' names, for a caller
// that shows it itself (the desktop's Devices tab). Blocking (reads the file, and may wait up to
// 1.5 s for reverse DNS names): never call it on the user-interface or the tick thread.
#pragma once

#include "monitor/devices/DevicesCommand.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tarnwick {

struct DeviceReportResult {
    enum class Status { Ok, NoHistory, Unreadable };
    Status State = Status::Ok;
    QString Error; // for NoHistory and Unreadable: what to tell the user
    DeviceReport Report;
};

// The span [from, to) in local minutes (either end open); names from [Devices] of tarnwick.ini in
// `settingsFolder` (SettingsDirectory() when empty), as the command names them.
DeviceReportResult ReadDeviceReport(const QString &databasePath, const QString &settingsFolder,
                                    std::optional<std::int64_t> from, std::optional<std::int64_t> to);

} // namespace tarnwick
