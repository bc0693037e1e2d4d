/*
 * Hooks a writer onto the bus's Ticked signal. The file is both a child of the bus and the
 * connection's context, so neither outlives the bus.
 */
#include "monitor/service/TickLog.h"

#include "monitor/accounting/TickBus.h"

#include <QFile>

#include <cstdio>

namespace tarnwick {

void LogTicksFromEnvironment(TickBus &bus, const ServiceIdentity &id)
{
    const QString path = qEnvironmentVariable("TARNWICK_TICK_LOG");
    if (path.isEmpty()) return;
    auto *file = new QFile(path, &bus);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fprintf(stderr, "tarnwick: cannot write the tick log %s: %s\n", qPrintable(path), qPrintable(file->errorString()));
        delete file;
        return;
    }
    QObject::connect(&bus, &TickBus::Ticked, file, [file, id](const TickResult &r) {
        file->write(StatusJson(r, id) + '\n');
        // Flushed at each tick, so another process can read the line at once.
        file->flush();
    });
}

} // namespace tarnwick
