// The monitor in a terminal: the same state, settings, capture and tick as the desktop program,
// with one status line per tick instead of the windows.
#include "monitor/app/Headless.h"

#include "monitor/accounting/Credit.h"
#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/LimitsShown.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/alerts/AlertCenter.h"
#include "monitor/alerts/HeadlessAlerts.h"
#include "monitor/capture/Replay.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/app/CommandLine.h"
#include "monitor/app/HeadlessService.h"
#include "monitor/engine/QuietSpan.h"
#include "monitor/service/HttpService.h"
#include "monitor/service/StatusFormat.h"
#include "monitor/engine/LiveCapture.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/MonitorState.h"
#include "monitor/core/Settings.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"
#include "monitor/service/TickLog.h"
#include "platform/IniFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace tarnwick {

namespace {

void Print(const QString &line)
{
    std::fputs(line.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintError(const QString &line)
{
    std::fputs(("tarnwick: " + line).toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

const char *const kUsage =
    "usage: tarnwick --headless [--settings DIR] [--replay FILE [--fast]] [--ticks N]\n"
    "                           [--device NAME] [--lan-device NAME] [--listen ADDR:PORT]\n"
    "                           [--source URL] [--alert-command CMD] [--verbose]\n"
    "The monitor in a terminal: one line per tick, a JSON summary at the end.\n"
    "  --settings DIR       keep tarnwick.ini and the program's other files in DIR\n"
    "                       (default: beside the program, or ~/.config/tarnwick when installed)\n"
    "  --replay FILE        count the frames of a pcap file instead of capturing\n"
    "  --fast               replay as fast as possible, ticking on the capture's own clock\n"
    "  --ticks N            stop after N ticks\n"
    "  --device NAME        capture on the device NAME instead of the one the settings choose\n"
    "  --lan-device NAME    attribute the traffic to the household's devices on NAME (the LAN\n"
    "                       side); the totals stay those of the capture device\n"
    "  --listen ADDR:PORT   serve the figures over HTTP on ADDR:PORT\n"
    "  --source URL         show the figures of a Tarnwick service instead of counting here\n"
    "  --alert-command CMD  run CMD for each alert\n"
    "  --verbose            a line per tick also while serving or under systemd\n"
    "  --version            print the version and exit\n"
    "  --help               print this help and exit\n"
    "See tarnwick(1).\n";

QString TimeText(const std::optional<std::int32_t> &seconds)
{
    return seconds ? FormatDuration(*seconds) : QStringLiteral("-");
}

QString Grouped(double v)
{
    const QString s = FormatGrouped(v);
    return s.isEmpty() ? QStringLiteral("0") : s;
}

QString StatusLine(long long k, const TickResult &r)
{
    const QString restriction = r.CutOff ? QStringLiteral("CUT OFF") : r.Throttled ? QStringLiteral("THROTTLED")
                                                                                   : QStringLiteral("none");
    return QStringLiteral("tick %1  level %2% (%3 / %4 left)  %5  down %6 B/s  up %7 B/s  "
                          "to throttle %8  to cut off %9  full recovery %10")
        .arg(k)
        .arg(r.LevelPercent)
        .arg(Grouped(r.RemainingAllowance), Grouped(r.FapMax), restriction)
        .arg(Grouped(r.Rates.DownSpeedInstant), Grouped(r.Rates.UpSpeedInstant))
        .arg(ThrottleTimeText(ShowLimits(r)), CutOffTimeText(ShowLimits(r)), TimeText(r.FullRecoverySeconds));
}

// The terminal's figures read the same everywhere: no grouping, a decimal point.
QString Gigabytes(std::int64_t bytes)
{
    return AllowanceGigabytes(bytes, QLocale::c());
}

QString DateText(double dateTime)
{
    return FromDateTimeValue(dateTime).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The line of a monthly allowance: what the bucket's line says, in the plan's terms.
// Frames the captures could not keep up with: the figures are short by the first, the devices'
// figures by the second.
QString LossText(const TickResult &r)
{
    QString text;
    if (r.CaptureDroppedFrames > 0) text += QStringLiteral("  lost frames %1").arg(r.CaptureDroppedFrames);
    if (r.LanCapture && r.LanCapture->DroppedFrames > 0)
        text += QStringLiteral("  lost LAN frames %1").arg(r.LanCapture->DroppedFrames);
    return text;
}

QString AllowanceStatusLine(long long k, const TickResult &r, const AllowanceFigures &a)
{
    QString restriction = a.Slowed ? QStringLiteral("Slowed") : QStringLiteral("none");
    if (a.FreeHours) restriction += QStringLiteral(" (free hours)");
    return QStringLiteral("tick %1  used %2 of %3, %4 left (%5%)  %6  today %7 of %8 a day  %9 days left  "
                          "projected %10  runs out %11  down %12 B/s  up %13 B/s  to run out %14")
        .arg(k)
        .arg(Gigabytes(a.Used), Gigabytes(a.Allowance), Gigabytes(a.Left))
        .arg(a.LevelPercent)
        .arg(restriction, Gigabytes(a.UsedToday), Gigabytes(a.DailyBudget))
        .arg(a.DaysLeft)
        .arg(a.Projected ? Gigabytes(*a.Projected) : QStringLiteral("-"),
             a.RunOutAt ? DateText(*a.RunOutAt) : QStringLiteral("-"))
        .arg(Grouped(r.Rates.DownSpeedInstant), Grouped(r.Rates.UpSpeedInstant))
        .arg(TimeText(a.TimeToRunOutSeconds));
}

// How long a device named with --device may take to appear before the run ends with the list
// of the devices there are.
constexpr int kMissingDeviceGraceSeconds = 30;

EngineOptions EngineOptionsOf(const CommandLine &o)
{
    EngineOptions e;
    e.ReplayFile = o.ReplayFile;
    e.Fast = o.Fast;
    // A replayed file is not the user's traffic, and a fast one recharges an hour a second: the
    // real level must come through such a run untouched.
    e.SavesLevel = o.ReplayFile.isEmpty() || !o.SettingsDir.isEmpty();
    if (o.Ticks) e.TickLimit = *o.Ticks;
    e.Locale = QLocale::system();
    return e;
}

} // namespace

HeadlessRunner::HeadlessRunner(QCoreApplication &app, CommandLine options, int terminationFd)
    : app_(app), options_(std::move(options)), terminationFd_(terminationFd),
      savesLevel_(EngineOptionsOf(options_).SavesLevel), engine_(EngineOptionsOf(options_))
{
    SetErrorReporter([this](const QString &text) { Report(text); });
    engine_.SetReporter([](const QString &text) { PrintError(text); });
    // The plan stays what it was at the start for the whole run here.
    engine_.Allowance().SetPlan(LoadAllowancePlan());

    OptionsView view;
    LoadSettings(engine_.State(), view, NowDateTimeValue());
    if (!view.LastUseKnown)
        Print(QStringLiteral("%1: %2").arg(QString::fromUtf8(kLastUseUnknownTitle), QString::fromUtf8(kLastUseUnknownText)));
    engine_.State().CaptureNotStarted = false;
    // The devices are told apart on the LAN side while the totals are the WAN's.
    engine_.SetLanDevice(options_.LanDevice);

    // The status line comes first of the tick's listeners.
    QObject::connect(&engine_.Bus(), &TickBus::Ticked, &engine_, [this](const TickResult &r) { PrintTick(r); });
    QObject::connect(&engine_, &MonitorEngine::TicksPassedOver, &engine_, [this](long long first, long long last) {
        if (tickLines_)
            Print(QStringLiteral("ticks %1 to %2: nothing changes, %3 ticks passed over").arg(first).arg(last).arg(last - first + 1));
    });

    if (!savesLevel_)
        PrintError(QStringLiteral("a replay without --settings reads %1tarnwick.ini but saves nothing to it")
                       .arg(SettingsDirectory()));
}

HeadlessRunner::~HeadlessRunner()
{
    SetErrorReporter([](const QString &text) { PrintError(text); });
}

void HeadlessRunner::Report(const QString &text)
{
    if (reported_.contains(text)) return;
    reported_ << text;
    PrintError(text);
}

bool HeadlessRunner::TerminationRequested() const
{
    char buf[16];
    return terminationFd_ >= 0 && ::read(terminationFd_, buf, sizeof buf) > 0;
}

bool HeadlessRunner::TicksExhausted() const
{
    return options_.Ticks && engine_.TickCount() >= *options_.Ticks;
}

void HeadlessRunner::PrintTick(const TickResult &r)
{
    if (!tickLines_) return;
    const long long k = engine_.TickCount() - 1;
    QString line = r.Allowance ? AllowanceStatusLine(k, r, *r.Allowance) : StatusLine(k, r);
    line += LossText(r);
    Print(line);
}

QString HeadlessRunner::Summary() const
{
    // The figures of the last tick in the names of /status, and how many ticks ran.
    const TickResult last = engine_.Last().value_or(engine_.Resting());
    ServiceIdentity id;
    id.Version = ProgramVersion();
    id.Device = options_.ReplayFile.isEmpty() ? (engine_.Live() ? engine_.Live()->Device() : options_.Device)
                                              : QFileInfo(options_.ReplayFile).fileName();
    QJsonObject o = QJsonDocument::fromJson(StatusJson(last, id)).object();
    o["ticks"] = static_cast<double>(engine_.TickCount());
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

int HeadlessRunner::Run()
{
    return options_.Fast ? RunFast() : RunTimed();
}

int HeadlessRunner::RunFast()
{
    const ReplayOutcome outcome = engine_.RunFastReplay([this] { return !TerminationRequested(); });
    if (!outcome.Ok && outcome.Ticks == 0) {
        Report(outcome.Error);
        return 1;
    }
    // A file that breaks off midway has still been counted up to there: keep that level.
    const bool saved = engine_.Stop();
    Print(Summary());
    if (!outcome.Ok) Report(outcome.Error);
    return saved && outcome.Ok ? 0 : 1;
}

// Live capture, or a replay paced by the frames' own time stamps: ticks on the wall clock.
int HeadlessRunner::RunTimed()
{
    // A device named with --device that is not there yet (a USB adapter, a bridge made later in
    // the boot) is waited for; the list of devices is given when it has not come after this long.
    QString missingError;
    if (options_.ReplayFile.isEmpty()) {
        QString device = ChooseCaptureDevice(options_.Device, engine_.State().AdapterIndex, missingError);
        if (device.isEmpty() && options_.Device.isEmpty()) {
            Report(missingError);
            return 1;
        }
        if (device.isEmpty()) device = options_.Device;
        else missingError.clear();
        // A live device is kept capturing all day: lost, reported, and tried again while the
        // model ticks on.
        engine_.StartLive(device);
    } else {
        if (!QFileInfo(options_.ReplayFile).isFile()) {
            Report("cannot read capture file \"" + options_.ReplayFile + "\"");
            return 1;
        }
        engine_.StartReplayThread();
    }

    int exitCode = 0;
    bool lastTickDone = false;
    auto finish = [&](int code) {
        exitCode = code;
        app_.quit();
    };
    // After each tick of the engine (its timer's own slot runs first).
    // TARNWICK_DEVICE_GRACE_MS shortens the wait for a test.
    bool shortened = false;
    const int graceMs = qEnvironmentVariableIntValue("TARNWICK_DEVICE_GRACE_MS", &shortened);
    const QDeadlineTimer grace{shortened && graceMs >= 0 ? std::chrono::milliseconds(graceMs)
                                                         : std::chrono::milliseconds(kMissingDeviceGraceSeconds * 1000)};
    auto afterTick = [&] {
        if (TicksExhausted()) return finish(0);
        if (!missingError.isEmpty()) {
            if (engine_.Live() && engine_.Live()->Capturing()) {
                missingError.clear();
            } else if (grace.hasExpired()) {
                Report(missingError);
                return finish(1);
            }
        }
        TSniffThread *thread = engine_.ReplayThread();
        if (!thread) return;
        const CaptureStatus status = thread->Status();
        if (status == CaptureStatus::OpenFailed) {
            // The thread's own report may still wait in the queue: the run says it here.
            Report(thread->OpenError());
            return finish(1);
        }
        if (status == CaptureStatus::Ended) {
            // A replay that reached its end gets one more tick.
            if (!lastTickDone) {
                lastTickDone = true;
                return;
            }
            const QString why = thread->EndError();
            if (!why.isEmpty()) Report(why);
            finish(why.isEmpty() ? 0 : 1);
        }
    };
    QObject::connect(engine_.TickTimer(), &QTimer::timeout, &app_, afterTick);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (terminationFd_ >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(terminationFd_, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app_, [&] {
            TerminationRequested(); // drain the pipe
            finish(0);
        });
    }

    engine_.TickTimer()->start();
    engine_.SaveTimer()->start();
    QTimer::singleShot(0, &app_, [&] { // the immediate tick of the first acceptance
        engine_.Tick();
        afterTick();
    });
    app_.exec();

    QObject::disconnect(engine_.TickTimer(), nullptr, &app_, nullptr);
    const bool saved = engine_.Stop(); // counting stops before the last save
    Print(Summary());
    return saved ? exitCode : 1;
}

int RunHeadless(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const auto options = ParseCommandLine(app.arguments(), error);
    if (!options) {
        if (error.isEmpty()) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        PrintError(error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options->Version) {
        std::printf("tarnwick %s\n", ProgramVersion().toUtf8().constData());
        return 0;
    }
    if (!options->SettingsDir.isEmpty()) SetSettingsDirectory(options->SettingsDir);

    const int terminationFd = InstallTerminationPipe();
    if (!options->Source.isEmpty()) {
        SetErrorReporter([](const QString &text) { PrintError(text); });
        const auto line = [](long long k, const TickResult &r) {
            QString line = r.Allowance ? AllowanceStatusLine(k, r, *r.Allowance) : StatusLine(k, r);
    line += LossText(r);
    Print(line);
        };
        return RunRemoteHeadless(app, *options, terminationFd, line, PrintError);
    }
    HeadlessRunner runner(app, *options, terminationFd);
    QString device = QFileInfo(options->ReplayFile).fileName();
    if (options->ReplayFile.isEmpty() && (device = ChooseCaptureDevice(options->Device, runner.State().AdapterIndex, error)).isEmpty()) {
        // A device named but not there yet is waited for (the run says so).
        if (options->Device.isEmpty()) {
            PrintError(error);
            return 1;
        }
        device = options->Device;
    }
    // Listeners of the tick (history, alerts, service) connect to runner.Bus() here.
    HeadlessAlerts alerts(runner.Bus(), options->AlertCommand, PrintError, runner.SavesLevel());
    alerts.ListenDevices(&runner.Engine(), &MonitorEngine::DevicesUpdated);
    HeadlessServing serving(runner.Bus(), device);
    LogTicksFromEnvironment(runner.Bus(), ServiceIdentity{ProgramVersion(), device});
    // GET /history answers from the database of this run's data folder, opened per request on the
    // service's own threads.
    // At most two at once: a long query runs on its own thread at a lower priority and the
    // others wait their turn briefly, so the tick and the memory stay where they are.
    serving.AddEndpoint(
        QStringLiteral("/history"),
        [data = DataDirectory()](const ServiceRequest &q) {
            const auto value = [&q](const char *key) { return q.Query.value(QLatin1String(key)); };
            const HistoryAnswer a = AnswerHistoryRequest(data, value("from"), value("to"), value("by"), value("limit"));
            return ServiceReply{a.Status, "application/json", a.Body};
        },
        2);
    // GET /devices, POST /devices/name, and the devices event and metrics.
    serving.ServeDevices(runner.Engine());
    QString served;
    if (!serving.Start(options->Listen, error, served)) {
        PrintError(error);
        return 1;
    }
    if (!served.isEmpty()) PrintError("serving on " + served);
    // A gateway's log is its journal or SD card: 86,400 lines a day say nothing that /status does
    // not.
    const bool underServiceManager = qEnvironmentVariableIsSet("INVOCATION_ID") || qEnvironmentVariableIsSet("NOTIFY_SOCKET");
    runner.SetTickLines(options->Verbose || (served.isEmpty() && !underServiceManager));
    if (HttpService *service = serving.Service())
        QObject::connect(&alerts.Center(), &AlertCenter::Raised, &app, [service](const Alert &a) {
            service->PublishEvent("alert", QJsonDocument(AlertToJson(a)).toJson(QJsonDocument::Compact));
        });
    // The history: only in a settings folder of the run's own (as the level), and on a fast
    // replay the quiet seconds passed over count as the ticks they stand for.
    runner.Engine().StartHistory();
    const int code = runner.Run();
    alerts.Finish();
    return code;
}

} // namespace tarnwick
