/*
 * Runs an update check through TBUpdatesCheck and turns its result into status texts, log lines, a
 * box or the update window. Both kinds of check take the same path: a packaged copy is turned away
 * first, the waiting text goes up, CheckForUpdates runs, and NewVersionFound is read only when no
 * exception came out of it. They differ in whether the reminder counts and in where a failure is
 * told.
 */
#include "monitor/update/UpdateStep.h"

#include "monitor/update/Autoupdate.h"
#include "monitor/update/Bupdatescheck.h"
#include "monitor/core/Core.h"

#include <exception>

namespace tarnwick {

namespace {

void Call(const std::function<void(const QString &)> &f, const QString &text)
{
    // Calling an empty std::function throws, so a report the caller left unset is skipped here.
    if (f) f(text);
}

void OfferNewVersion(TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports)
{
    Call(reports.setStatus, QString::fromLatin1(kFoundText));
    // Set before the window is shown. Only the address is handed over, so check has to outlive its
    // use there.
    window.BUpdatesConfirm1->UpdatesCheck = &check;
    window.BUpdatesConfirm1->ShowUpdateWindow();
}

} // namespace

void RunUpdateStep(TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports)
{
    RunUpdateStepAs(RunsFromPackage(), check, window, reports);
}

void RunUpdateStepAs(bool packaged, TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports)
{
    if (packaged) {
        Call(reports.setStatus, QString::fromLatin1(kPackagedUpdateText));
        return;
    }
    Call(reports.setStatus, QString::fromLatin1(kCheckingText));
    // Compared after the call to tell a skipped check from a finished one: 3 before and 3 after
    // clears the status line, 3 and then 4 shows kNoneText.
    const int before = check.RequestsMade;
    try {
        check.CheckForUpdates(QStringLiteral("Tarnwick"), 1.1f);
    } catch (const std::exception &e) {
        const QString text = QString::fromLatin1(kFailedText) + QString::fromUtf8(e.what());
        Call(reports.log, text);
        // Without statusFor the failure goes to setStatus, so the waiting text is replaced either
        // way.
        Call(reports.statusFor ? reports.statusFor : reports.setStatus, text);
        return;
    }
    if (check.NewVersionFound == 1) {
        OfferNewVersion(check, window, reports);
        return;
    }
    // The reminder file said not to ask: nothing was checked, so nothing is claimed.
    Call(reports.setStatus, check.RequestsMade == before ? QString() : QString::fromLatin1(kNoneText));
}

void RunRequestedUpdateCheck(TBUpdatesCheck &check, TfrmAutoUpdate &window, const UpdateStepReports &reports)
{
    const QString title = QStringLiteral("Tarnwick");
    if (RunsFromPackage()) {
        if (reports.tell) reports.tell(title, QString::fromLatin1(kPackagedUpdateText));
        return;
    }
    Call(reports.setStatus, QString::fromLatin1(kCheckingText));
    try {
        check.CheckForUpdates(QStringLiteral("Tarnwick"), 1.1f, TBUpdatesCheck::Reminder::Ignore);
    } catch (const std::exception &e) {
        const QString text = QString::fromLatin1(kFailedText) + QString::fromUtf8(e.what());
        Call(reports.log, text);
        // Takes the waiting text away, as the failure itself is told in the box.
        Call(reports.setStatus, QString());
        if (reports.tell) reports.tell(title, text);
        return;
    }
    if (check.NewVersionFound == 1) {
        OfferNewVersion(check, window, reports);
        return;
    }
    Call(reports.setStatus, QString::fromLatin1(kNoneText));
    if (reports.tell) reports.tell(title, QStringLiteral("You have the latest version of Tarnwick."));
}

} // namespace tarnwick
