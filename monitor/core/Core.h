// Small services every part of Tarnwick uses: the error report of the capture-library failures,
// the program directory, and the build's host settings (overridable from the environment).
#pragma once

#include <QString>
#include <functional>

namespace tarnwick {

// Shows a modal message box with the given text, an empty title and an OK button (or, in
// headless mode, prints the text on standard error). Safe to call from any thread: from a thread
// other than the user-interface thread the report is queued to the user-interface thread and the
// caller goes on at once. Without an installed reporter the text goes to standard error.
void ReportError(const QString &text);
// Installs the function that shows a report; it always runs on the user-interface thread.
void SetErrorReporter(std::function<void(const QString &)> reporter);

// The directory of the running executable, ending with "/". Empty when the path holds no "/"
// after its first character, or when the directory part is 255 characters or longer.
// SetProgramDirectory overrides it (headless --settings DIR, tests); an empty text clears it.
QString ProgramDirectory();
void SetProgramDirectory(const QString &dir);
// The rule above, applied to a given full path of the executable (for tests).
QString ProgramDirectoryOf(const QString &executablePath);

// The file names of the two program files in the program folder: `tarnwick`, which every user
// starts, and the desktop program it hands the desktop over to.
inline constexpr const char *kProgramName = "tarnwick";
inline constexpr const char *kDesktopProgramName = "tarnwick-desktop";

// Where the user's own files live, each ending with "/". The settings folder holds tarnwick.ini
// and the update reminder; the data folder what the program makes for itself (the update's
// downloads, the usage history). A copy of the program in a folder its user can write keeps them
// beside itself (a portable copy), and so does any program with a tarnwick.ini beside it; an
// installed program (a folder the user cannot write, or root running it from under /usr/) uses
// $XDG_CONFIG_HOME/tarnwick/ and $XDG_DATA_HOME/tarnwick/, made when missing. --settings DIR
// (SetSettingsDirectory) puts both in DIR; SetProgramDirectory moves them with the program.
QString SettingsDirectory();
QString DataDirectory();
// The settings file: tarnwick.ini in the settings folder.
QString SettingsFile();
void SetSettingsDirectory(const QString &dir);

struct UserFolders {
    QString Settings;
    QString Data;
};
// The rule above for a program folder; `installed` says the folder is not the user's to write.
// The environment's XDG_CONFIG_HOME, XDG_DATA_HOME and HOME are read; relative XDG values are
// ignored, as the XDG rules say.
UserFolders ChooseUserFolders(const QString &programDir, bool installed);
// True when the program folder is not the user's to write (see above).
bool IsInstalledFolder(const QString &programDir);

// A copy installed by the system's package manager: its program folder is not the user's to
// write (IsInstalledFolder) and holds the marker file the package installs ("package-managed").
// Such a copy is updated by apt: it never checks for, downloads or runs an installer of its own,
// and its start at logon runs the installed starter. A portable copy (even one copied from the
// package's folder, marker and all, into a folder its user can write) keeps both of its own.
inline constexpr const char *kPackageMarkerName = "package-managed";
bool IsPackagedProgram(const QString &programDir);
// The rule above for the folder of the running executable itself (not one that --settings or a
// test puts in its place).
bool RunsFromPackage();

// The version of the build, for example "1.11".
QString ProgramVersion();

// Host names of the web services and the pages of the Help menu. The update and public-address
// hosts may be overridden at run time by TARNWICK_UPDATE_HOST and TARNWICK_PUBLIC_IP_HOST
// (host or host:port), for testing against local servers.
QString UpdateServerHost();
QString PublicIpHost();
QString DefaultPingHost();
QString SatelliteServicesUrl();
QString SoftwareUrl();
QString ProductUrl();
QString PublisherKey(); // minisign public key line that downloaded installers must be signed with

} // namespace tarnwick
