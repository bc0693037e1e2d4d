/*
 * Connects a running monitor to the outside: each tick goes to an HTTP service and to the service
 * manager, and a second path shows the ticks of a remote service instead of capturing.
 * HeadlessServing collects its endpoints in two lists, and Start reads the settings, creates the
 * service and hands both lists to it, so endpoints must be registered before Start. Until Start
 * succeeds, and whenever nothing is to be served, service_ is null, which the tick and device
 * callbacks check before they publish. The two free functions stand apart from that class: one
 * settles which device to capture on, the other runs its own event loop.
 */
#include "monitor/app/HeadlessService.h"

#include "monitor/app/CommandLine.h"
#include "monitor/core/Core.h"
#include "monitor/core/Settings.h"
#include "monitor/devices/DeviceNames.h"
#include "monitor/devices/DevicesCommand.h"
#include "monitor/engine/MonitorEngine.h"
#include "monitor/service/DevicesServing.h"
#include "monitor/engine/LiveCapture.h"
#include "monitor/service/RemoteSource.h"
#include "monitor/service/ServiceSettings.h"
#include "monitor/service/SystemdNotify.h"
#include "platform/IniFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <unistd.h>

namespace tarnwick {

HeadlessServing::HeadlessServing(TickBus &bus, const QString &device) : bus_(bus), device_(device)
{
    QObject::connect(&bus_, &TickBus::Ticked, &bus_, [this](const TickResult &r) {
        if (service_) service_->Publish(r);
        // Readiness is reported once, on the first tick, whether or not anything is served.
        if (!ready_) {
            ready_ = true;
            NotifyReady();
        }
        // Without a service the tick alone proves the program alive. With one, a tick during which
        // it is not responsive sends nothing, so a stuck service can run into the manager's
        // watchdog although ticks go on.
        if (!service_ || service_->Responsive()) NotifyWatchdog();
    });
}

HeadlessServing::~HeadlessServing()
{
    // The connection has the engine as its context, so it would outlive this object, while its
    // lambda uses this. Before ServeDevices the handle is empty and disconnecting it does nothing.
    QObject::disconnect(devices_);
    NotifyStopping();
    if (service_) service_->Stop();
}

void HeadlessServing::ServeDevices(MonitorEngine &engine)
{
    // Opened per request on the service's threads, at most two at once, as /history. Reverse DNS
    // is left to the command: a request would wait for it and make the gateway ask the network
    // about the household's addresses for any client.
    AddEndpoint(
        QStringLiteral("/devices"),
        [settings = SettingsDirectory(), data = DataDirectory()](const ServiceRequest &q) {
            // An empty value becomes a null QString, so "?from=" is passed on as null rather than
            // as an empty string.
            const auto given = [&q](const char *key) {
                const QString v = q.Query.value(QLatin1String(key));
                return v.isEmpty() ? QString() : v;
            };
            const DevicesAnswer a = AnswerDevicesRequest(settings, data, given("from"), given("to"), std::chrono::milliseconds(0));
            return ServiceReply{a.Status, "application/json", a.Body + '\n'};
        },
        2);
    // The level is saved into tarnwick.ini on the engine's thread: the name is written there too,
    // so neither write takes back the other's. A thread that does not come to it in time (a stop)
    // leaves the request unanswered by the write.
    const DeviceNameWriter write = [target = &engine, settings = SettingsDirectory()](const QString &mac, const QString &name,
                                                                                      QString &error) {
        // Shared between this call and the queued one, because either may finish first: after a
        // timeout the queued lambda still has a live promise to set. The copy held here also means
        // that a queued call dropped unrun ends in the timeout, not in a broken_promise exception
        // from get().
        auto result = std::make_shared<std::promise<std::pair<bool, QString>>>();
        std::future<std::pair<bool, QString>> done = result->get_future();
        QMetaObject::invokeMethod(
            target,
            [result, settings, mac, name] {
                QString e;
                const bool ok = SetDeviceName(settings, mac, name, e);
                result->set_value({ok, e});
            },
            Qt::QueuedConnection);
        // Must not be reached on the engine's own thread: the queued call could not run while this
        // waits, and each request would fail after three seconds. Giving up does not withdraw the
        // call, so the name may still be written afterwards.
        if (done.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            error = QStringLiteral("Unable to write the name now: the monitor is busy");
            return false;
        }
        const auto [ok, e] = done.get();
        error = e;
        return ok;
    };
    // The handler keeps its own copy of write, and with it a plain pointer to the engine, so the
    // engine must outlive the service's request handling.
    posts_.push_back({QStringLiteral("/devices/name"), [write](const ServiceRequest &q) { return AnswerDeviceNameRequest(q.Body, write); }, 1});
    devices_ = QObject::connect(&engine, &MonitorEngine::DevicesUpdated, &engine, [this](const LiveDevices &devices) {
        if (service_) service_->PublishDevices(devices);
    });
}

// A non-empty listenOption wins over "listen" in the settings. served is filled in only when the
// service is really listening, so true with served untouched means that nothing was asked for.
bool HeadlessServing::Start(const QString &listenOption, QString &error, QString &served)
{
    const ServiceSettings settings = ReadServiceSettings(IniFile(SettingsFile()));
    const QString listen = listenOption.isEmpty() ? settings.Listen : listenOption;
    if (listen.isEmpty()) return true;
    const auto where = ParseListenAddress(listen);
    if (!where) {
        error = "\"" + listen + "\" is not an address to listen on (ADDR:PORT, [IPv6]:PORT or PORT)";
        return false;
    }
    // Created before the TLS files are read, since UseTls hands them to service_. Each failure
    // below resets it, so that later ticks are not published to a service that never started.
    service_ = std::make_unique<HttpService>(ServiceIdentity{ProgramVersion(), device_});
    service_->SetToken(settings.Token);
    // Either setting alone counts as asking for TLS: a certificate without a key makes the start
    // fail instead of falling back to plain HTTP.
    const bool tls = !settings.Certificate.isEmpty() || !settings.Key.isEmpty();
    if (tls && !UseTls(settings, error)) {
        service_.reset();
        return false;
    }
    for (const Endpoint &e : endpoints_) service_->AddEndpoint(e.Path, e.Handler, e.Concurrent);
    for (const Endpoint &e : posts_) service_->AddPostEndpoint(e.Path, e.Handler);
    service_->SetDeviceMetrics(static_cast<std::size_t>(settings.DeviceMetrics));
    // The line is put together first and written with one fputs, which locks the stream for the
    // call, so lines from different threads do not mix.
    service_->SetLog([](const QString &line) {
        const QByteArray text = "tarnwick: " + line.toLocal8Bit() + '\n';
        std::fputs(text.constData(), stderr);
    });
    if (!service_->Start(*where, error)) {
        service_.reset();
        return false;
    }
    const QString host = where->Address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + where->Address.toString() + "]"
                                                                                    : where->Address.toString();
    served = QStringLiteral("%1://%2:%3/").arg(tls ? QStringLiteral("https") : QStringLiteral("http"), host).arg(service_->Port());
    NotifyStatus("serving on " + served);
    return true;
}

// The PEM files of [Service] certificate and key, read once at the start (a certificate chain
// and a key are a few kilobytes; a larger file is not one).
bool HeadlessServing::UseTls(const ServiceSettings &settings, QString &error)
{
    if (settings.Certificate.isEmpty() || settings.Key.isEmpty()) {
        error = QStringLiteral("TLS needs both \"certificate\" and \"key\" in section [Service] of tarnwick.ini");
        return false;
    }
    // Index 0 is the certificate and 1 the key, the order in which SetTls gets them below.
    QByteArray pem[2];
    const QString paths[2] = {settings.Certificate, settings.Key};
    for (int i = 0; i < 2; ++i) {
        QFile f(paths[i]);
        if (!f.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read %1: %2").arg(paths[i], f.errorString());
            return false;
        }
        // One byte more than the limit is requested, so that an oversized file shows: 262144 bytes
        // pass, while 262145 or more read as 262145 and are refused.
        pem[i] = f.read(256 * 1024 + 1);
        if (pem[i].size() > 256 * 1024 || !pem[i].contains("-----BEGIN ")) {
            error = QStringLiteral("%1 is not a PEM file").arg(paths[i]);
            return false;
        }
    }
    return service_->SetTls(pem[0], pem[1], error);
}

QString ChooseCaptureDevice(const QString &deviceOption, int adapterIndex, QString &error)
{
    QString listError;
    // No value means that listing failed; an empty list is a valid answer and leads to the
    // messages further down.
    const auto names = CaptureDeviceNames(listError);
    if (!names) {
        error = "Error in pcap_findalldevs: " + listError;
        return {};
    }
    // A name given on the command line must match exactly and never falls back to the configured
    // adapter.
    if (!deviceOption.isEmpty()) {
        if (names->contains(deviceOption)) return deviceOption;
        error = QStringLiteral("there is no capture device named \"%1\"; the devices are: %2")
                    .arg(deviceOption, names->isEmpty() ? QStringLiteral("(none)") : names->join(QLatin1String(", ")));
        return {};
    }
    // The device is found by its name first, as the options form finds it.
    adapterIndex = ResolveAdapterIndex(adapterIndex,
                                       IniFile(SettingsFile())
                                           .ReadString(QStringLiteral("System"), QStringLiteral("adaptername"), QString()),
                                       *names);
    // With three devices the positions 0 to 2 are valid; -1 or 3 ends in the message below, which
    // shows the index after resolving, not the one passed in.
    if (adapterIndex >= 0 && adapterIndex < names->size()) return names->at(adapterIndex);
    error = QStringLiteral("no network adapter chosen: \"adapter\" in %1tarnwick.ini is %2, and %3 devices "
                           "were found (use --device NAME, the options dialog, or --replay FILE)")
                .arg(SettingsDirectory())
                .arg(adapterIndex)
                .arg(names->size());
    return {};
}

// Blocks in the event loop until a tick limit or a termination. An unusable address returns 2 at
// once; an unreachable service is only reported, and the run goes on.
int RunRemoteHeadless(QCoreApplication &app, const CommandLine &o, int terminationFd,
                      const std::function<void(long long, const TickResult &)> &line,
                      const std::function<void(const QString &)> &error)
{
    const auto url = RemoteSource::EventsUrl(o.Source);
    if (!url) {
        error("\"" + o.Source + "\" is not the address of a Tarnwick service (http://HOST:PORT)");
        return 2;
    }
    const SourceSettings settings = ReadSourceSettings(IniFile(SettingsFile()));
    RemoteSource source(*url, settings.Token);
    long long ticks = 0;
    // These lambdas refer to locals of this function, which works because source is a local too
    // and its connections end with it.
    QObject::connect(&source, &RemoteSource::Ticked, &app, [&](const TickResult &r) {
        line(ticks, r);
        ++ticks;
        if (o.Ticks && ticks >= *o.Ticks) app.quit();
    });
    QObject::connect(&source, &RemoteSource::Unreachable, &app, [&](const QString &problem, int retryMs) {
        // The wait is rounded up to whole seconds: 1500 ms is shown as 2 s, and 1 ms as 1 s, not
        // 0.
        error(QStringLiteral("service at %1 unreachable: %2; trying again in %3 s")
                  .arg(url->adjusted(QUrl::RemovePath).toString(), problem)
                  .arg((retryMs + 999) / 1000));
    });
    QObject::connect(&source, &RemoteSource::Reachable, &app, [&] {
        error(QStringLiteral("receiving from %1 (device %2)").arg(url->adjusted(QUrl::RemovePath).toString(), source.Identity().Device));
    });
    std::unique_ptr<QSocketNotifier> notifier;
    if (terminationFd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(terminationFd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, [&] {
            char buf[16];
            // Empties the pipe, so the notifier does not fire again for the same signal. The
            // descriptor has to be non-blocking: the loop ends when read fails on the empty pipe,
            // and a blocking read would wait there and never reach quit.
            while (::read(terminationFd, buf, sizeof buf) > 0) {
            }
            app.quit();
        });
    }
    // Started after all connections are made, so that no early tick or problem goes unheard.
    source.Start();
    app.exec();
    source.Stop();
    return 0;
}

} // namespace tarnwick
