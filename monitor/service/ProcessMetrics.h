// The process_* families every Prometheus exporter serves (start time, CPU, memory, descriptors),
// read from /proc at each scrape.
#pragma once

#include <QByteArray>

namespace tarnwick {

QByteArray ProcessMetricsText();

} // namespace tarnwick
