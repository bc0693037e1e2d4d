/*
 * Reads the household's totals and each device's sums for one span from the same database file,
 * finds names for the devices, and joins them into one report. Each reading step can end the call
 * early with a status and a message, so a caller must look at the status before it uses the
 * report.
 */
#include "monitor/devices/DeviceReportQuery.h"

#include "monitor/history/HistoryStore.h"

#include <QFileInfo>

namespace tarnwick {

DeviceReportResult ReadDeviceReport(const QString &databasePath, const QString &settingsFolder,
                                    std::optional<std::int64_t> from, std::optional<std::int64_t> to)
{
    DeviceReportResult result;
    const auto fail = [&result](DeviceReportResult::Status status, const QString &error) {
        result.State = status;
        result.Error = error;
        return result;
    };
    if (!QFileInfo::exists(databasePath))
        return fail(DeviceReportResult::Status::NoHistory, QStringLiteral("No usage history has been recorded yet."));

    // The same reading as `tarnwick devices`: the totals from the rows of the grain the devices'
    // span is read from, so that the unattributed rest is the totals less the devices.
    HistoryStore totals(databasePath, false);
    if (!totals.Ok()) return fail(DeviceReportResult::Status::Unreadable, totals.Error());
    // Asks the same question of the same span as Usage() does, so both sums come from rows of one
    // grain.
    const bool byDay = DeviceStore::ByDay(from, to);
    const HistoryRow sum = SumRows(totals.Query(from, to, byDay ? HistoryGrain::Day : HistoryGrain::Hour));
    if (!totals.Ok()) return fail(DeviceReportResult::Status::Unreadable, totals.Error());
    DeviceStore store(databasePath, false);
    if (!store.Ok()) return fail(DeviceReportResult::Status::Unreadable, store.Error());
    const std::vector<DeviceUsage> usage = store.Usage(from, to);
    // A failed query also gives an empty list, so the store is asked again to tell a failure from
    // a span without usage.
    if (!store.Ok()) return fail(DeviceReportResult::Status::Unreadable, store.Error());

    const DevicesSettings settings = ReadDevicesSettings(settingsFolder);
    QStringList keys;
    for (const DeviceUsage &u : usage) keys << u.Key;
    DeviceNames names(settings, keys);
    if (settings.ReverseDns) {
        // Only the devices that neither the user nor a lease has named.
        QStringList unnamed;
        for (const DeviceUsage &u : usage) {
            if (settings.Names.count(u.Key) || names.Leases().ByMac.count(u.Key)) continue;
            // A MAC cannot be looked up in DNS, but a key that is itself an address can.
            if (!CanonicalMac(u.Key) && u.Key != QLatin1String("other") && u.Key != QLatin1String("unattributed")) unnamed << u.Key;
            // The list ends with the newest address, the one the device most likely still has.
            if (!u.Addresses.isEmpty()) unnamed << u.Addresses.last();
        }
        unnamed.removeDuplicates();
        if (!unnamed.isEmpty()) names.SetReverse(ReverseNames(unnamed, std::chrono::milliseconds(1500)));
    }
    result.Report = MakeDeviceReport(usage, sum.Down, sum.Up, names);
    result.Report.From = from;
    result.Report.To = to;
    return result;
}

} // namespace tarnwick
