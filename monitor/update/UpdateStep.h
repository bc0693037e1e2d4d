// The update step of the first acceptance (and of Help > Check for updates): asks the update server
// and, when a new version is announced, offers it in the update window.
#pragma once

#include <QString>
#include <functional>

namespace tarnwick {

class TBUpdatesCheck;
class TfrmAutoUpdate;

// Where the step reports. setStatus writes the monitor window's status line; statusFor shows a
// text there for a while only (a failure of the automatic check: a satellite user who is offline
// meets it at every start, and a box would stand in the way each time); log writes the program's
// log; tell shows the answer to a check the user asked for in a box above the monitor window.
struct UpdateStepReports {
    std::function<void(const QString &)> setStatus;
    std::function<void(const QString &)> statusFor;
    std::function<void(const QString &)> log;
    std::function<void(const QString &title, const QString &text)> tell;
};

// The automatic check: shows "Please wait... Checking for updates", runs
// CheckForUpdates("Tarnwick", 1.1f), then shows the outcome or the update window. A failure never
// opens a box: it goes to the status line for a while and to the log. When the reminder file says
// not to ask, no request is made and the status line claims nothing.
// A copy installed from the package (RunsFromPackage) asks nothing and only says who updates it.
void RunUpdateStep(TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports);
void RunUpdateStepAs(bool packaged, TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports);

// A check the user asked for: the reminder file is not consulted, and every outcome (no new
// version, a failure) is answered through tell; a new version opens the update window.
void RunRequestedUpdateCheck(TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports);

// The status texts.
inline constexpr const char *kCheckingText = "Please wait... Checking for updates";
inline constexpr const char *kFoundText = "Update check complete: New version found";
inline constexpr const char *kNoneText = "Update check complete: No new version found";
inline constexpr const char *kFailedText = "Update check failed: ";
inline constexpr const char *kPackagedUpdateText = "Installed from a package: apt keeps Tarnwick up to date";

} // namespace tarnwick
