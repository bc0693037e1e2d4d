// The command line of both faces of the program (the windows and --headless), and the pipe that
// turns SIGTERM and SIGINT into an event of the message loop, so both end through their normal
// shutdown and save the level.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tarnwick {

struct CommandLine {
    bool Headless = false;
    QString SettingsDir;               // absolute; empty: beside the program
    QString ReplayFile;
    bool Fast = false;
    std::optional<long long> Ticks;    // --ticks N (headless only)
    QString Listen;                    // --listen ADDR:PORT (headless only): serve the figures over HTTP
    QString Device;                    // --device NAME (headless only): capture on this device, over "adapter"
    QString LanDevice;                 // --lan-device NAME (headless only): attribute to the devices on this one
    QString Source;                    // --source URL: figures from a Tarnwick service, no local capture
    QString AlertCommand;              // --alert-command CMD (headless only): run CMD for each alert
    bool Verbose = false;              // --verbose (headless only): a line per tick also when serving or under systemd
    bool Version = false;              // --version: print the version and end
};

// The arguments (args[0] is the program), or nothing with an error text; the error is empty when
// --help was asked for. --ticks, --listen, --device, --lan-device and --alert-command are
// accepted only with --headless; --lan-device only for a live capture. The settings directory must
// exist and the replay file must be a file.
std::optional<CommandLine> ParseCommandLine(const QStringList &args, QString &error);

// SIGTERM and SIGINT then only write a byte into a pipe, whose read end is returned (-1 when no
// pipe could be made); the message loop watches it with a QSocketNotifier.
int InstallTerminationPipe();

} // namespace tarnwick
