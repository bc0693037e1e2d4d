// The monitor without windows: settings, capture or replay, the one-second tick, one status line
// per tick, and a JSON summary at the end.
#pragma once

#include "monitor/accounting/TickBus.h"
#include "monitor/app/CommandLine.h"
#include "monitor/core/MonitorState.h"
#include "monitor/engine/MonitorEngine.h"

#include <QStringList>

#include <optional>

class QCoreApplication;

namespace tarnwick {

// One run of the terminal monitor. The constructor loads the settings (with the start-up
// credit); listeners of the tick (history, alerts, the service) connect to Bus() before Run().
// Every tick that runs is published once; a stretch of a fast replay in which nothing changes
// is passed over without ticks (QuietTicks() says how many, the bus sees none of them).
class HeadlessRunner {
public:
    // terminationFd: the read end of the SIGTERM/SIGINT pipe, -1 for none.
    HeadlessRunner(QCoreApplication &app, CommandLine options, int terminationFd = -1);
    ~HeadlessRunner();
    HeadlessRunner(const HeadlessRunner &) = delete;
    HeadlessRunner &operator=(const HeadlessRunner &) = delete;

    TickBus &Bus() { return engine_.Bus(); }
    MonitorState &State() { return engine_.State(); }
    MonitorEngine &Engine() { return engine_; }
    // False for a replay without its own settings folder: the user's real level is only read.
    bool SavesLevel() const { return savesLevel_; }
    // Off: the per-tick lines are not printed (start, stop, problems and alerts still are).
    void SetTickLines(bool on) { tickLines_ = on; }

    // Capture or replay until the end of the file, --ticks N or SIGTERM/SIGINT, then the last
    // save and the summary line. Returns the exit code. Runs once.
    int Run();

private:
    int RunFast();
    int RunTimed();
    // The status line of the tick just published.
    void PrintTick(const TickResult &r);
    bool TicksExhausted() const;
    bool TerminationRequested() const;
    void Report(const QString &text);
    QString Summary() const;

    QCoreApplication &app_;
    const CommandLine options_;
    const int terminationFd_;
    bool savesLevel_ = true;
    MonitorEngine engine_;
    bool tickLines_ = true;
    QStringList reported_; // the errors already shown, so a late copy of one is not shown again
};

int RunHeadless(int argc, char **argv);

} // namespace tarnwick
