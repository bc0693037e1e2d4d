/*
 * Connects an alert center to the tick bus and gives it a sink that prints each alert and, when a
 * command was given, a second one that runs it.
 */
#include "monitor/alerts/HeadlessAlerts.h"

namespace tarnwick {

HeadlessAlerts::HeadlessAlerts(TickBus &bus, const QString &alertCommand, std::function<void(const QString &)> printError,
                               bool remember)
    : center_(std::make_unique<AlertCenter>())
{
    center_->SetRemember(remember);
    center_->Listen(bus);
    center_->AddSink([printError](const Alert &a) { printError(Line(a)); });
    if (!alertCommand.isEmpty()) {
        // Read once, here: a setting of 10 seconds gives 10000 ms.
        const int timeoutMs = center_->Rules().Settings().CommandTimeout * 1000;
        runner_ = std::make_unique<AlertCommandRunner>(alertCommand, timeoutMs, printError);
        // A std::function must be copyable, so the sink borrows a plain pointer while runner_
        // keeps the ownership.
        AlertCommandRunner *runner = runner_.get();
        center_->AddSink([runner](const Alert &a) { runner->Run(a); });
    }
}

HeadlessAlerts::~HeadlessAlerts() = default;

void HeadlessAlerts::Finish()
{
    if (runner_) runner_->Stop();
}

QString HeadlessAlerts::Line(const Alert &a)
{
    return QStringLiteral("alert %1: %2: %3").arg(AlertKindName(a.Kind), a.Title, a.Body);
}

} // namespace tarnwick
