// Tarnlaunch: run at logon from the user's autostart folder; starts Tarnwick when its auto-start
// option is on, then ends at once. No window, no user interface: everything it needs is the two
// values Tarnwick keeps in the value store.
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <cstdio>
#include <exception>

namespace tarnwick {

void FormCreate()
{
    RegistryStore reg;
    // Leaves the (empty) key behind when Tarnwick has never written it; whether that works
    // does not matter, as the reads below then fail.
    reg.OpenKey(QStringLiteral("Software\\Kelvara\\Tarnwick\\"), true);

    QString path;
    std::int32_t autoStart = 0;
    // One guarded block: a "path" of another type ends it before "autostart" is read, and a
    // missing or non-integer "autostart" leaves the switch at 0. A missing "path" reads as empty.
    do {
        const auto pathType = reg.GetValueType(QStringLiteral("path"));
        if (pathType == RegistryStore::ValueType::String) {
            // Each read goes to the file again: it may have changed since the type was looked at.
            const auto text = reg.ReadString(QStringLiteral("path"));
            if (!text) break;
            path = *text;
        } else if (pathType != RegistryStore::ValueType::None) {
            break;
        }
        const auto value = reg.ReadInteger(QStringLiteral("autostart"));
        if (!value) break;
        autoStart = *value;
    } while (false);
    // The settings folder Tarnwick ran with, when not its own: the start at logon reads the same
    // settings. Anything but a full folder name is left out.
    QStringList arguments;
    if (const auto settings = reg.ReadString(QStringLiteral("settings")); settings && QDir::isAbsolutePath(*settings))
        arguments << QStringLiteral("--settings") << *settings;
    reg.CloseKey();

    // Only a full path is started: a bare name would be looked up along PATH, which is not where
    // Tarnwick said it lives. Failures are not reported; an empty or stale path starts nothing.
    if (autoStart != 0 && QDir::isAbsolutePath(path))
        QProcess::startDetached(path, arguments);
}

} // namespace tarnwick

int main(int argc, char *argv[])
{
    try {
        QCoreApplication app(argc, argv);
        tarnwick::FormCreate();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (...) {
        return 1;
    }
    return 0;
}
