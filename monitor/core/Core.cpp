/*
 * Passes error texts to the installed reporter, settles which folders the program reads and
 * writes, and hands out the build's host names and page addresses. A folder request runs through
 * CurrentUserFolders, which looks at the two overrides, to ChooseUserFolders, which picks the
 * program folder or the XDG folders; SettingsDirectory and DataDirectory then create the result
 * unless it is the program folder. The lock covers the reporter alone, so the overrides should be
 * set before other threads ask for folders.
 */
#include "monitor/core/Core.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>
#include <cstdio>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {
std::mutex g_reporterLock;
std::function<void(const QString &)> g_reporter;
QString g_programDirOverride;
QString g_settingsDirOverride;

void Deliver(const QString &text)
{
    // The reporter is copied and then called with the lock released, so a reporter that itself
    // calls ReportError or SetErrorReporter does not deadlock on the non-recursive mutex.
    std::function<void(const QString &)> reporter;
    {
        std::lock_guard lock(g_reporterLock);
        reporter = g_reporter;
    }
    if (reporter)
        reporter(text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// An empty text would become "/", the root folder, so callers with a possibly empty folder test
// for that first.
QString WithSlash(const QString &dir) { return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'); }

// An XDG base folder: the variable when it holds an absolute path, else HOME + the fallback.
QString XdgBase(const char *name, const char *fallbackUnderHome)
{
    const QString v = QString::fromLocal8Bit(qgetenv(name));
    if (v.startsWith(QLatin1Char('/'))) return WithSlash(v);
    QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    if (!home.startsWith(QLatin1Char('/'))) home = QDir::homePath();
    return WithSlash(home) + QString::fromLatin1(fallbackUnderHome);
}

// Made owner-only when missing, as the XDG rules ask; a failure shows up at the first write.
QString Made(const QString &dir)
{
    if (!QFileInfo(dir).isDir()) {
        // chopped(1) drops the closing slash so that path() gives the parent: for
        // "/home/u/.config/tarnwick/" mkpath makes "/home/u/.config" with default permissions.
        // With the slash left on, mkpath would make the last folder too, and the 0700 of mkdir
        // would never apply.
        QDir().mkpath(QFileInfo(dir.chopped(1)).path());
        ::mkdir(QFile::encodeName(dir).constData(), 0700);
    }
    return dir;
}

QString EnvOr(const char *name, const char *fallback)
{
    // A variable that is set but empty counts as unset.
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(v);
}
} // namespace

void SetErrorReporter(std::function<void(const QString &)> reporter)
{
    std::lock_guard lock(g_reporterLock);
    g_reporter = std::move(reporter);
}

void ReportError(const QString &text)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // The lambda holds its own copy of the text, since the caller may be gone by the time the
        // event loop runs it. Without an application object there is no thread to queue to, and
        // the text is delivered on the calling thread.
        QMetaObject::invokeMethod(app, [text] { Deliver(text); }, Qt::QueuedConnection);
        return;
    }
    Deliver(text);
}

QString ProgramDirectoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 1) return QString();
    const QString dir = path.left(slash + 1);
    // The size includes the closing slash, so the longest directory accepted has 254 characters.
    if (dir.size() >= 255) return QString();
    return dir;
}

QString ProgramDirectory()
{
    if (!g_programDirOverride.isEmpty()) return g_programDirOverride;
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return ProgramDirectoryOf(exe);
}

void SetProgramDirectory(const QString &dir)
{
    if (dir.isEmpty()) {
        g_programDirOverride.clear();
        return;
    }
    g_programDirOverride = WithSlash(dir);
}

void SetSettingsDirectory(const QString &dir) { g_settingsDirOverride = dir.isEmpty() ? QString() : WithSlash(dir); }

bool IsInstalledFolder(const QString &programDir)
{
    if (programDir.isEmpty()) return false;
    // A folder that does not exist fails this test too and therefore counts as installed.
    if (::access(QFile::encodeName(programDir).constData(), W_OK) != 0) return true;
    // Root can write anywhere; a program under /usr/ is still the system's, not a portable copy.
    return ::geteuid() == 0 && programDir.startsWith(QLatin1String("/usr/"));
}

bool IsPackagedProgram(const QString &programDir)
{
    return !programDir.isEmpty() && IsInstalledFolder(programDir)
        && QFileInfo::exists(WithSlash(programDir) + QLatin1String(kPackageMarkerName));
}

bool RunsFromPackage()
{
    // Reads the link directly instead of calling ProgramDirectory, which would return the
    // override.
    return IsPackagedProgram(ProgramDirectoryOf(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()));
}

UserFolders ChooseUserFolders(const QString &programDir, bool installed)
{
    // An unknown program folder gives two empty folders, which makes SettingsFile the relative
    // name "tarnwick.ini".
    if (programDir.isEmpty() || !installed || QFileInfo::exists(programDir + QStringLiteral("tarnwick.ini")))
        return {programDir, programDir};
    return {XdgBase("XDG_CONFIG_HOME", ".config/") + QStringLiteral("tarnwick/"),
            XdgBase("XDG_DATA_HOME", ".local/share/") + QStringLiteral("tarnwick/")};
}

namespace {
UserFolders CurrentUserFolders()
{
    // The settings override wins over the program override, and either one skips the test for an
    // installed folder.
    if (!g_settingsDirOverride.isEmpty()) return {g_settingsDirOverride, g_settingsDirOverride};
    if (!g_programDirOverride.isEmpty()) return {g_programDirOverride, g_programDirOverride};
    const QString program = ProgramDirectory();
    return ChooseUserFolders(program, IsInstalledFolder(program));
}
} // namespace

QString SettingsDirectory()
{
    const UserFolders f = CurrentUserFolders();
    return f.Settings == ProgramDirectory() ? f.Settings : Made(f.Settings);
}

QString SettingsFile()
{
    return SettingsDirectory() + QStringLiteral("tarnwick.ini");
}

QString DataDirectory()
{
    const UserFolders f = CurrentUserFolders();
    return f.Data == ProgramDirectory() ? f.Data : Made(f.Data);
}

QString ProgramVersion() { return QStringLiteral(TARNWICK_VERSION); }

QString UpdateServerHost() { return EnvOr("TARNWICK_UPDATE_HOST", TARNWICK_UPDATE_HOST); }
QString PublicIpHost() { return EnvOr("TARNWICK_PUBLIC_IP_HOST", TARNWICK_PUBLIC_IP_HOST); }
QString DefaultPingHost() { return QStringLiteral(TARNWICK_PING_HOST); }
QString SatelliteServicesUrl() { return QStringLiteral(TARNWICK_URL_SATELLITE); }
QString SoftwareUrl() { return QStringLiteral(TARNWICK_URL_SOFTWARE); }
QString ProductUrl() { return QStringLiteral(TARNWICK_URL_PRODUCT); }
QString PublisherKey() { return QStringLiteral(TARNWICK_PUBLISHER_KEY); }

} // namespace tarnwick
