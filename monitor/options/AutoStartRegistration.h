// Auto-start at logon: at every acceptance the program records where it lives and whether it is
// to be started, and places the starter (Tarnlaunch) in the user's autostart folder.
#pragma once

#include <QString>
#include <optional>

namespace tarnwick {

// Writes "path" and "autostart" under HKEY_CURRENT_USER\Software\Kelvara\Tarnwick\ of the value
// store, and beside them "settings", the settings folder in use when it is not the program's own
// (--settings DIR; empty otherwise), which the starter passes on, so that a start at logon reads
// the same settings. Then places the starter when it is missing. Every failure is silent.
void RegisterAutoStart(bool autoStartChecked);

// The same for a given full file name of the program (RegisterAutoStart passes the running
// program's; tests pass others to move it) and settings folder. An empty name is a failed "path"
// write: the value store is left as it is and only the starter is placed. `packaged` says whether
// the program is a copy installed from the package (IsPackagedProgram of its folder when not
// given): its entry runs the installed starter, and no copy is made. Never throws.
void RegisterAutoStartAs(const QString &programFile, bool autoStartChecked, const QString &settingsDir = QString(),
                         std::optional<bool> packaged = std::nullopt);

// Where a portable copy places the starter: a copy of the "Tarnlaunch" that ships beside the program file
// (never looked for in a settings folder of --settings) kept with the value store
// ($XDG_CONFIG_HOME/tarnwick/Tarnlaunch), and the desktop entry that runs it at logon
// ($XDG_CONFIG_HOME/autostart/Tarnlaunch.desktop).
QString StarterCopyFile();
QString StarterEntryFile();

} // namespace tarnwick
