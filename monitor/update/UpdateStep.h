// The update step of the first acceptance: asks the update server once per run and, when a new
// version is announced, offers it in the update window.
#pragma once

#include <QString>
#include <functional>

namespace tarnwick {

class TBUpdatesCheck;
class TfrmAutoUpdate;

// Shows "Please wait... Checking for updates" through setStatus, runs CheckForUpdates("Tarnwick",
// 1.1f), then shows the outcome or the update window. Errors of the check propagate to the caller
// (they reach the application's general error report), leaving the status text as it was.
// A copy installed from the package (RunsFromPackage) asks nothing and only says who updates it.
void RunUpdateStep(TBUpdatesCheck &check, TfrmAutoUpdate &window, const std::function<void(const QString &)> &setStatus);
void RunUpdateStepAs(bool packaged, TBUpdatesCheck &check, TfrmAutoUpdate &window,
                     const std::function<void(const QString &)> &setStatus);
inline constexpr const char *kPackagedUpdateText = "Installed from a package: apt keeps Tarnwick up to date";

} // namespace tarnwick
