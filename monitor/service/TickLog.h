// Each published tick as one line of /status JSON appended to the file named by the environment
// variable TARNWICK_TICK_LOG; nothing when it is not set. Both programs hang it on their engine's
// bus, so that a test can read the figures each one published, tick by tick, and compare them.
#pragma once

#include "monitor/service/StatusFormat.h"

namespace tarnwick {

class TickBus;

// Reads TARNWICK_TICK_LOG once; the log lives as long as the bus. A file that cannot be opened is
// reported on standard error and nothing is logged.
void LogTicksFromEnvironment(TickBus &bus, const ServiceIdentity &id);

} // namespace tarnwick
