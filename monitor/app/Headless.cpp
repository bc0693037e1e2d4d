// The monitor in a terminal: the same state, settings, capture and tick as the desktop program,
// with one status line per tick instead of the windows.
#include "monitor/app/Headless.h"

#include "monitor/accounting/Credit.h"
#include "monitor/accounting/FapTick.h"
#include "monitor/accounting/TickBus.h"
#include "monitor/alerts/HeadlessAlerts.h"
#include "monitor/capture/Replay.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/app/CommandLine.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/MonitorState.h"
#include "monitor/core/Settings.h"
#include "platform/IniFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <pcap/pcap.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>

namespace tarnwick {

namespace {

int g_terminationFd = -1;

// True once SIGTERM or SIGINT has arrived (the fast replay runs without an event loop).
bool TerminationRequested()
{
    char buf[16];
    return g_terminationFd >= 0 && ::read(g_terminationFd, buf, sizeof buf) > 0;
}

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
    "                           [--device NAME] [--listen ADDR:PORT] [--source URL]\n"
    "                           [--alert-command CMD]\n"
    "The monitor in a terminal: one line per tick, a JSON summary at the end.\n"
    "  --settings DIR       keep tarnwick.ini and the program's other files in DIR\n"
    "                       (default: beside the program, or ~/.config/tarnwick when installed)\n"
    "  --replay FILE        count the frames of a pcap file instead of capturing\n"
    "  --fast               replay as fast as possible, ticking on the capture's own clock\n"
    "  --ticks N            stop after N ticks\n"
    "  --device NAME        capture on the device NAME instead of the one the settings choose\n"
    "  --listen ADDR:PORT   serve the figures over HTTP on ADDR:PORT\n"
    "  --source URL         show the figures of a Tarnwick service instead of counting here\n"
    "  --alert-command CMD  run CMD for each alert\n"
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
        .arg(Grouped(r.DownSpeedInstant), Grouped(r.UpSpeedInstant))
        .arg(TimeText(r.TimeToThrottleSeconds), TimeText(r.TimeToCutOffSeconds), TimeText(r.FullRecoverySeconds));
}

QString Summary(const MonitorState &s, long long ticks)
{
    std::lock_guard lock(s.CounterLock);
    QJsonObject o;
    o["TotalDown"] = static_cast<double>(s.TotalDown);
    o["TotalUp"] = static_cast<double>(s.TotalUp);
    o["FapBytes"] = s.FapBytes;
    o["FapMax"] = s.FapMax;
    o["CutOff"] = s.CutOff;
    o["PacketsReceived"] = static_cast<double>(s.PacketsReceived);
    o["PacketsSent"] = static_cast<double>(s.PacketsSent);
    o["DownRateSmoothed"] = s.DownRateSmoothed;
    o["DownSpeedAvg"] = s.DownSpeedAvg;
    o["UpSpeedAvg"] = s.UpSpeedAvg;
    o["AvgPacketSize"] = s.AvgPacketSize;
    o["ticks"] = static_cast<double>(ticks);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Saves the level as the program does at exit; a refused write is reported and makes the exit
// code non-zero.
bool SaveAtExit(const MonitorState &state)
{
    std::int32_t fap;
    {
        std::lock_guard lock(state.CounterLock);
        fap = state.FapBytes;
    }
    try {
        SaveLevel(fap, NowDateTimeValue());
        return true;
    } catch (const IniWriteError &e) {
        PrintError(QString::fromUtf8(e.what()));
        return false;
    }
}

double CaptureClockDateTime(double unixSeconds)
{
    const auto ms = static_cast<qint64>(unixSeconds * 1000.0);
    return ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(ms));
}

int RunFastReplay(MonitorState &state, TickBus &bus, const CommandLine &o)
{
    long long ticks = 0;
    const ReplayOutcome outcome = ReplayOnCaptureClock(o.ReplayFile, state, [&](int k, double unixSeconds) {
        const TickResult r = FapTick(state, CaptureClockDateTime(unixSeconds));
        {
            std::lock_guard lock(state.CounterLock);
            state.PrevFapBytes = r.FapBytes;
        }
        Print(StatusLine(k, r));
        bus.Publish(r);
        ++ticks;
        if (o.Ticks && ticks >= *o.Ticks) return false;
        return !TerminationRequested();
    });
    if (!outcome.Ok && outcome.Ticks == 0) {
        PrintError(outcome.Error);
        return 1;
    }
    // A file that breaks off midway has still been counted up to there: keep that level.
    const bool saved = SaveAtExit(state);
    Print(Summary(state, ticks));
    if (!outcome.Ok) PrintError(outcome.Error);
    return saved && outcome.Ok ? 0 : 1;
}

// Live capture, or a replay paced by the frames' own time stamps: ticks on the wall clock.
int RunTimed(QCoreApplication &app, MonitorState &state, TickBus &bus, const CommandLine &o)
{
    auto thread = std::make_unique<TSniffThread>(state);
    if (o.ReplayFile.isEmpty()) {
        pcap_if_t *devs = nullptr;
        char err[PCAP_ERRBUF_SIZE] = {};
        if (pcap_findalldevs(&devs, err) == -1) {
            PrintError(QStringLiteral("Error in pcap_findalldevs: ") + QString::fromLocal8Bit(err));
            return 1;
        }
        int count = 0;
        for (pcap_if_t *d = devs; d; d = d->next) ++count;
        if (state.AdapterIndex < 0 || state.AdapterIndex >= count) {
            pcap_freealldevs(devs);
            PrintError(QStringLiteral("no network adapter chosen: \"adapter\" in %1tarnwick.ini is %2, and %3 devices "
                                      "were found (use the options dialog, or --replay FILE)")
                           .arg(SettingsDirectory())
                           .arg(state.AdapterIndex)
                           .arg(count));
            return 1;
        }
        state.AllDevs = devs;
        thread->DeviceIndex = state.AdapterIndex;
    } else {
        if (!QFileInfo(o.ReplayFile).isFile()) {
            PrintError("cannot read capture file \"" + o.ReplayFile + "\"");
            return 1;
        }
        thread->ReplayFile = o.ReplayFile;
    }

    long long ticks = 0;
    int exitCode = 0;
    bool lastTickDone = false;
    auto finish = [&](int code) {
        exitCode = code;
        app.quit();
    };
    auto tick = [&] {
        const TickResult r = FapTick(state, NowDateTimeValue());
        {
            std::lock_guard lock(state.CounterLock);
            state.PrevFapBytes = r.FapBytes;
        }
        Print(StatusLine(ticks, r));
        bus.Publish(r);
        ++ticks;
        if (o.Ticks && ticks >= *o.Ticks) return finish(0);
        const CaptureStatus status = thread->Status();
        if (status == CaptureStatus::OpenFailed) return finish(1);
        if (status == CaptureStatus::Ended) {
            // A replay that reached its end (or a device that failed) gets one more tick.
            if (lastTickDone) return finish(o.ReplayFile.isEmpty() ? 1 : 0);
            lastTickDone = true;
        }
    };

    QTimer speeds;
    speeds.setInterval(1000);
    QObject::connect(&speeds, &QTimer::timeout, &app, tick);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (g_terminationFd >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_terminationFd, QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app, [&] {
            TerminationRequested(); // drain the pipe
            finish(0);
        });
    }

    thread->Resume();
    speeds.start();
    QTimer::singleShot(0, &app, tick); // the immediate tick of the first acceptance
    app.exec();

    thread->Stop(); // counting stops before the state goes away
    thread.reset();
    if (state.AllDevs) {
        pcap_freealldevs(state.AllDevs);
        state.AllDevs = nullptr;
    }
    const bool saved = SaveAtExit(state);
    Print(Summary(state, ticks));
    return saved ? exitCode : 1;
}

} // namespace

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
    const CommandLine &o = *options;
    if (o.Version) {
        std::printf("tarnwick %s\n", ProgramVersion().toUtf8().constData());
        return 0;
    }
    if (!o.SettingsDir.isEmpty()) SetSettingsDirectory(o.SettingsDir);

    SetErrorReporter([](const QString &text) { PrintError(text); });
    g_terminationFd = InstallTerminationPipe();

    MonitorState state;
    OptionsView view;
    LoadSettings(state, view, NowDateTimeValue());
    if (!view.LastUseKnown)
        Print(QStringLiteral("%1: %2").arg(QString::fromUtf8(kLastUseUnknownTitle), QString::fromUtf8(kLastUseUnknownText)));
    state.CaptureNotStarted = false;

    // Listeners of the tick (history, alerts, service) connect to the bus here.
    TickBus bus;
    HeadlessAlerts alerts(bus, o.AlertCommand, PrintError);
    const int code = o.Fast ? RunFastReplay(state, bus, o) : RunTimed(app, state, bus, o);
    alerts.Finish();
    return code;
}

} // namespace tarnwick
