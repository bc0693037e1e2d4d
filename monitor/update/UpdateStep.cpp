#include "monitor/update/UpdateStep.h"

#include "monitor/update/Autoupdate.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/core/Core.h"

namespace tarnwick {

void RunUpdateStep(TBUpdatesCheck &check, TfrmAutoUpdate &window, const std::function<void(const QString &)> &setStatus)
{
    RunUpdateStepAs(RunsFromPackage(), check, window, setStatus);
}

void RunUpdateStepAs(bool packaged, TBUpdatesCheck &check, TfrmAutoUpdate &window,
                     const std::function<void(const QString &)> &setStatus)
{
    if (packaged) {
        setStatus(QString::fromLatin1(kPackagedUpdateText));
        return;
    }
    setStatus(QStringLiteral("Please wait... Checking for updates"));
    check.CheckForUpdates(QStringLiteral("Tarnwick"), 1.1f);
    if (check.NewVersionFound == 1) {
        setStatus(QStringLiteral("Update check complete: New version found"));
        window.BUpdatesConfirm1->UpdatesCheck = &check;
        window.BUpdatesConfirm1->ShowUpdateWindow();
        return;
    }
    setStatus(QStringLiteral("Update check complete: No new version found"));
}

} // namespace tarnwick
