/*
 * Builds the meter's seed from stored history rows: the traffic to count, and the spans of minutes
 * in which counting ran. LoadAllowanceSeed finds and opens the database, then passes it to
 * ReadAllowanceSeed, which takes hour rows first and minute rows after them. A missing or
 * unreadable database gives an empty seed.
 */
#include "monitor/history/AllowanceSeeding.h"

#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"

#include <QFileInfo>
#include <algorithm>
#include <optional>
#include <vector>

namespace tarnwick {

AllowanceSeed ReadAllowanceSeed(HistoryStore &store, std::int64_t fromMinute)
{
    AllowanceSeed seed;
    std::vector<HistoryRow> minutes = store.Query(fromMinute, std::nullopt, HistoryGrain::Minute);
    // Before the oldest minute row the hours stand in for their minutes.
    std::optional<std::int64_t> hoursTo;
    if (!minutes.empty()) hoursTo = PeriodStart(minutes.front().Start, HistoryGrain::Hour);
    std::vector<HistoryRow> hours;
    if (!hoursTo || *hoursTo > fromMinute) hours = store.Query(fromMinute, hoursTo, HistoryGrain::Hour);

    // Joins spans that touch or overlap: 600 to 660 followed by 660 to 720 becomes 600 to 720. It
    // compares with the last span alone, so rows have to arrive in ascending order.
    auto hold = [&seed](std::int64_t from, std::int64_t to) {
        if (to <= from) return;
        if (!seed.Held.empty() && seed.Held.back().To >= from)
            seed.Held.back().To = std::max(seed.Held.back().To, to);
        else
            seed.Held.push_back({from, to});
    };
    for (const HistoryRow &row : hours) {
        // Which minutes of a thinned hour ran is not known: its minutes are taken from its start.
        hold(row.Start, row.Start + std::clamp(row.Minutes, 0, 60));
        // The last value is the number of minutes the row stands for.
        if (row.Down != 0 || row.Up != 0) seed.Minutes.push_back({row.Start, row.Down, row.Up, 60});
    }
    for (const HistoryRow &row : minutes) {
        if (row.Seconds > 0 || row.Minutes > 0) hold(row.Start, row.Start + 1);
        if (row.Down != 0 || row.Up != 0) seed.Minutes.push_back({row.Start, row.Down, row.Up, 1});
    }
    return seed;
}

AllowanceSeed LoadAllowanceSeed(double now, const QString &dataFolder)
{
    const QString path = HistoryDatabasePath(dataFolder);
    if (!QFileInfo::exists(path)) return {};
    HistoryStore store(path, false);
    if (!store.Ok()) return {};
    return ReadAllowanceSeed(store, AllowanceSeedFrom(now));
}

} // namespace tarnwick
