// Auto-start at logon: at every acceptance the program records where it lives and whether it is
// to be started, and places the starter (Tarnlaunch) in the user's autostart folder.
#pragma once

namespace tarnwick {

// Writes "path" and "autostart" under HKEY_CURRENT_USER\Software\Kelvara\Tarnwick\ of the value
// store, then places the starter when it is missing. Every failure is silent.
void RegisterAutoStart(bool autoStartChecked);

} // namespace tarnwick
