// The allowance meter's seed from the usage history: what earlier runs counted in the last month,
// read at the first tick under a monthly allowance by the tick's owner, so that the meter (in
// accounting) never reads the history itself.
#pragma once

#include "monitor/accounting/AllowanceMeter.h"

#include <QString>
#include <cstdint>

namespace tarnwick {

class HistoryStore;

// The minutes since `fromMinute`: minute rows where the history still holds them, hour rows (as
// their first minute) before the oldest minute row.
AllowanceSeed ReadAllowanceSeed(HistoryStore &store, std::int64_t fromMinute);
// The same from the history file in `dataFolder` (DataDirectory() when empty), opened only to
// read; nothing when there is no history or it cannot be read.
AllowanceSeed LoadAllowanceSeed(double now, const QString &dataFolder = QString());

} // namespace tarnwick
