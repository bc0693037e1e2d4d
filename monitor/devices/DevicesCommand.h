// `tarnwick devices`: each device's usage over a span (by default the whole history) in a terminal,
// as an aligned table, CSV or JSON, and `tarnwick devices --forget MAC`, which removes a device's
// rows from the history.
#pragma once

#include "monitor/core/AllowancePlan.h"
#include "monitor/devices/DeviceNames.h"
#include "monitor/devices/DeviceStore.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <map>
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
    std::int64_t Counted = 0; // what of it counts against the plan
};

struct DeviceReport {
    std::optional<std::int64_t> From, To; // the span asked for (minutes)
    std::vector<DeviceReportRow> Devices; // by counted bytes, the most first
    DeviceReportRow Unattributed;
    std::int64_t TotalDown = 0, TotalUp = 0, TotalCounted = 0; // the household's totals over the span
    // Of the period's counted bytes.
    double Share(const DeviceReportRow &r) const;
};

// What counts against the plan over a span, per device key and for the household. A recharging
// bucket fills with the downloads, which the report reads anyway.
struct PlanCounted {
    std::map<QString, std::int64_t> Devices;
    std::int64_t Total = 0;
};
// A monthly allowance counts as its meter does (the downloads, the uploads when they count,
// nothing in the free hours): from the hour rows where the file still holds them and the day rows
// before, the totals' and the devices' split at the same midnight.
PlanCounted CountAgainstAllowance(const AllowancePlan &plan, HistoryStore &totals, DeviceStore &store,
                                  std::optional<std::int64_t> from, std::optional<std::int64_t> to);

// The report from the devices' usage and the household's totals over the same span: the
// unattributed row is what the totals hold beyond the devices, so the rows add up to the totals.
DeviceReport MakeDeviceReport(const std::vector<DeviceUsage> &usage, std::int64_t totalDown, std::int64_t totalUp,
                              const PlanCounted &counted, const DeviceNames &names);

QByteArray DeviceReportJson(const DeviceReport &report);
QString DeviceReportCsv(const DeviceReport &report);
QString DeviceReportTable(const DeviceReport &report);

// The report of the devices' usage over a span, as `tarnwick devices --format json` prints it and
// GET /devices serves it: one function for both, so the two never differ. `from` and `to` as the
// command takes them (a null text: not given); names and the plan from tarnwick.ini in
// `settingsFolder`, the history from `dataFolder` (each the program's own when empty). Reverse DNS names are looked up
// within `reverseDns` when [Devices] allows them; 0 looks none up. `commandLine` names the dates
// in a message as the command's options ("--from") rather than as a request's ("from").
// Status 200 with the JSON in Body and the report; 400 for a bad date, 404 when there is no
// history, 503 when it cannot be read, each with the message in Error and {"error": ...} in Body.
struct DevicesAnswer {
    int Status = 200;
    QByteArray Body;
    QString Error;
    DeviceReport Report;
};
DevicesAnswer AnswerDevicesRequest(const QString &settingsFolder, const QString &dataFolder, const QString &from,
                                   const QString &to, std::chrono::milliseconds reverseDns, bool commandLine = false);

// The same report over [from, to) in local minutes (either end open) from the usage database at
// `databasePath`, counted against `plan`, for a caller that shows it itself (the desktop's Devices
// tab). Status 200 with
// the report, 404 when there is no history, 503 when it cannot be read, with the message in
// Error; Body is left empty. Blocking (reads the file, and waits up to `reverseDns` for names):
// never on the user-interface or the tick thread.
DevicesAnswer ReadDevicesReport(const QString &settingsFolder, const QString &databasePath,
                                std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                const AllowancePlan &plan, std::chrono::milliseconds reverseDns);

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM" (or with a T) as a local minute; a bare date as an end
// (`end`) is the midnight after it.
std::optional<std::int64_t> ParseDevicesDate(const QString &text, bool end);

} // namespace tarnwick
