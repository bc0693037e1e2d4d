#include "monitor/alerts/AlertCenter.h"

#include "monitor/accounting/TickBus.h"
#include "platform/IniFile.h"

#include <QtGlobal>

namespace tarnwick {

AlertCenter::AlertCenter(const QString &dir, QObject *parent)
    : QObject(parent), dir_(dir), rules_(LoadAlertSettings(dir), LoadAlertMemory(dir))
{
}

void AlertCenter::Listen(TickBus &bus)
{
    connect(&bus, &TickBus::Ticked, this, &AlertCenter::OnTick);
}

void AlertCenter::AddSink(Sink sink)
{
    sinks_.push_back(std::move(sink));
}

void AlertCenter::SetSettings(const AlertSettings &settings)
{
    const AlertMemory before = rules_.Memory();
    rules_.SetSettings(settings);
    Remember(before);
}

void AlertCenter::OnTick(const TickResult &r)
{
    const AlertMemory before = rules_.Memory();
    const std::vector<Alert> alerts = rules_.Evaluate(r);
    Remember(before);
    for (const Alert &a : alerts) Dispatch(a);
}

void AlertCenter::OnDevices(const LiveDevices &devices)
{
    const AlertMemory before = rules_.Memory();
    const std::vector<Alert> alerts = rules_.EvaluateDevices(devices);
    Remember(before);
    for (const Alert &a : alerts) Dispatch(a);
}

void AlertCenter::Remember(const AlertMemory &before)
{
    // Written only when a crossing changed what is announced: a few times a day, not every tick.
    if (remember_ && !(rules_.Memory() == before) && !saveRefused_) {
        try {
            SaveAlertMemory(rules_.Memory(), dir_);
        } catch (const IniWriteError &e) {
            // Reported once; the alerts go on, they may only repeat after a restart.
            saveRefused_ = true;
            qWarning("tarnwick: alerts: %s", e.what());
        }
    }
}

void AlertCenter::Dispatch(const Alert &alert)
{
    for (const Sink &sink : sinks_) sink(alert);
    emit Raised(alert);
}

} // namespace tarnwick
