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
