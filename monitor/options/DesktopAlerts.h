// The alerts of the desktop program: the rules listen to the monitor window's ticks and to its
// engine's devices, and send desktop notifications (the tray's balloon when no notification
// service answers); the options dialog's Alerts page changes the settings and sends a sample.
#pragma once

namespace tarnwick {

class AlertCenter;
class TfrmGui;
class TfrmMain;

// Owned by the monitor window; returns the rules' owner, for listeners such as an event stream.
// Without `remember` (a replay that leaves the user's settings alone) what has been announced
// stays in memory.
AlertCenter *AttachDesktopAlerts(TfrmGui &gui, TfrmMain &main, bool remember = true);

} // namespace tarnwick
