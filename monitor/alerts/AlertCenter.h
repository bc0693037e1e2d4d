// The alerts of one program: listens to the tick bus (and to the devices' figures that the engine
// hands out while per-device counting is on), runs the rules on each tick's figures,
// keeps what has been announced in the settings file, and hands each alert to its sinks (desktop
// notification, stderr line, alert command) and to anyone connected to Raised (the service's
// event stream). It only reads the figures; every sink returns at once.
#pragma once

#include "monitor/alerts/AlertRules.h"

#include <QObject>
#include <functional>
#include <vector>

namespace tarnwick {

class TickBus;

class AlertCenter : public QObject {
    Q_OBJECT
public:
    using Sink = std::function<void(const Alert &)>;

    // Settings and memory are read from the settings file in `dir` (SettingsDirectory() when empty).
    explicit AlertCenter(const QString &dir = QString(), QObject *parent = nullptr);

    void Listen(TickBus &bus);
    // The devices' figures from `sender`'s `signal` (MonitorEngine::DevicesUpdated): a template,
    // so that the alerts need not know the engine, which is built on them.
    template <typename Sender, typename Signal>
    void ListenDevices(const Sender *sender, Signal signal)
    {
        connect(sender, signal, this, &AlertCenter::OnDevices);
    }
    void AddSink(Sink sink);
    void SetSettings(const AlertSettings &settings);
    // Off: what has been announced is kept in memory only (a replay that saves nothing).
    void SetRemember(bool remember) { remember_ = remember; }
    const AlertRules &Rules() const { return rules_; }

    // One tick's figures (what Listen connects to Ticked).
    void OnTick(const TickResult &r);
    // The devices' latest figures (what ListenDevices connects): the per-device rules.
    void OnDevices(const tarnwick::LiveDevices &devices);
    // Hands an alert to every sink and to Raised, without the rules (the "Test" button).
    void Dispatch(const Alert &alert);

signals:
    // Every alert raised, in order: the service sends these as `alert` events.
    void Raised(const tarnwick::Alert &alert);

private:
    // Writes the memory when it differs from `before`; the alerts go on when the write is refused.
    void Remember(const AlertMemory &before);

    QString dir_;
    AlertRules rules_;
    std::vector<Sink> sinks_;
    bool remember_ = true;
    bool saveRefused_ = false;
};

} // namespace tarnwick
