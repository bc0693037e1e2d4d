// `tarnwick devices`: each device's usage over a span (by default the whole history) in a terminal,
// as an aligned table, CSV or JSON, and `tarnwick devices --forget MAC`, which removes a device's
// rows from the history.
#pragma once

#include "monitor/devices/DeviceNames.h"
#include "monitor/devices/DeviceStore.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace tarnwick {

// argv[1] is "devices". Exit status 0, 1 when there is no history to read or it cannot be
// changed, 2 for a bad argument.
int RunDevicesCommand(int argc, char **argv);

// One row of the report: a device, "other devices" (past the table's bound), or the unattributed
// rest (the capturing machine's own traffic, and whatever no device was seen for).
struct DeviceReportRow {
    QString Key;   // the device key text; empty for the unattributed row
    QString Mac;   // empty when the device is known by its address only, or is no device
    QString Name;
    QStringList Addresses;
    std::int64_t Down = 0, Up = 0;
    std::int64_t Counted() const { return Down + Up; }
};

struct DeviceReport {
    std::optional<std::int64_t> From, To; // the span asked for (minutes)
    std::vector<DeviceReportRow> Devices; // by counted bytes, the most first
    DeviceReportRow Unattributed;
    std::int64_t TotalDown = 0, TotalUp = 0; // the household's totals over the span
    double Share(const DeviceReportRow &r) const;
};

// The report from the devices' usage and the household's totals over the same span: the
// unattributed row is what the totals hold beyond the devices, so the rows add up to the totals.
DeviceReport MakeDeviceReport(const std::vector<DeviceUsage> &usage, std::int64_t totalDown, std::int64_t totalUp,
                              const DeviceNames &names);

QByteArray DeviceReportJson(const DeviceReport &report);
QString DeviceReportCsv(const DeviceReport &report);
QString DeviceReportTable(const DeviceReport &report);

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM" (or with a T) as a local minute; a bare date as an end
// (`end`) is the midnight after it.
std::optional<std::int64_t> ParseDevicesDate(const QString &text, bool end);

} // namespace tarnwick
