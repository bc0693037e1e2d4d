// What the terminal mode adds for running all day on the gateway: serving each tick over HTTP,
// reporting to the service manager, choosing the capture device by name, and the terminal view
// of a remote service.
#pragma once

#include "monitor/accounting/TickBus.h"
#include "monitor/service/HttpService.h"
#include "monitor/service/ServiceSettings.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QCoreApplication;

namespace tarnwick {

struct CommandLine;
class MonitorEngine;

// Listens when --listen or "listen" in [Service] asks for it, publishes every tick of the bus,
// and reports readiness (after the first tick) and liveness (every tick, while the service also
// answers its own requests) to the service manager.
class HeadlessServing {
public:
    HeadlessServing(TickBus &bus, const QString &device);
    ~HeadlessServing(); // tells the service manager the program is stopping
    // A read-only GET endpoint of another part of the program (the history, for one); added
    // before Start, answered on the service's threads.
    void AddEndpoint(const QString &path, ServiceHandler handler, unsigned concurrent = 0)
    {
        endpoints_.push_back({path, std::move(handler), concurrent});
    }
    // The household's devices: GET /devices (the report of `tarnwick devices` for ?from=&to=, from
    // this run's history), POST /devices/name (a name given in tarnwick.ini, written on the
    // engine's thread, which saves the same file), and the engine's live figures as the devices
    // event and metrics. Before Start.
    void ServeDevices(MonitorEngine &engine);
    // False with a message when the address is not usable; true also when nothing is served.
    bool Start(const QString &listenOption, QString &error, QString &served);
    HttpService *Service() const { return service_.get(); }

private:
    bool UseTls(const ServiceSettings &settings, QString &error);

    TickBus &bus_;
    QString device_;
    std::unique_ptr<HttpService> service_;
    struct Endpoint {
        QString Path;
        ServiceHandler Handler;
        unsigned Concurrent;
    };
    std::vector<Endpoint> endpoints_;
    std::vector<Endpoint> posts_;
    QMetaObject::Connection devices_; // the engine's devices, for as long as this serves them
    bool ready_ = false;
};

// The name of the device to capture on: --device NAME when given (it must exist), otherwise the
// device at the position "adapter" names. Empty with a message when there is none.
QString ChooseCaptureDevice(const QString &deviceOption, int adapterIndex, QString &error);

// --source URL: prints `line(k, figures)` for each tick the service sends, and what goes wrong
// on standard error, until --ticks or a termination. Returns the exit code.
int RunRemoteHeadless(QCoreApplication &app, const CommandLine &o, int terminationFd,
                      const std::function<void(long long, const TickResult &)> &line,
                      const std::function<void(const QString &)> &error);

} // namespace tarnwick
