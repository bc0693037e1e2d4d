// The alerts of the monitor without windows: a line on standard error for each alert, and the
// --alert-command when one is given. The rules follow the tick bus, and the engine's devices once
// ListenDevices is handed its signal.
#pragma once

#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/AlertCommand.h"

#include <memory>

namespace tarnwick {

class HeadlessAlerts {
public:
    // `printError` writes one line on standard error. Without `remember` (a replay that leaves
    // the user's settings alone) what has been announced is not written to the settings file.
    HeadlessAlerts(TickBus &bus, const QString &alertCommand, std::function<void(const QString &)> printError,
                   bool remember = true);
    ~HeadlessAlerts();

    AlertCenter &Center() { return *center_; }
    // The per-device rules follow `sender`'s `signal`: the engine's DevicesUpdated.
    template <typename Sender, typename Signal>
    void ListenDevices(const Sender *sender, Signal signal)
    {
        center_->ListenDevices(sender, signal);
    }
    // The end of the run (the level has been saved): queued commands are dropped and a running
    // one is stopped at once, with what it started (see AlertCommandRunner::Stop).
    void Finish();

    // The stderr line of an alert.
    static QString Line(const Alert &alert);

private:
    std::unique_ptr<AlertCenter> center_;
    std::unique_ptr<AlertCommandRunner> runner_;
};

} // namespace tarnwick
