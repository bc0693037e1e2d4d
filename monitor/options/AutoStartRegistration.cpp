#include "monitor/options/AutoStartRegistration.h"

#include "monitor/core/Core.h"
#include "platform/RegistryStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <optional>

namespace tarnwick {

namespace {

const QString kKey = QStringLiteral("Software\\Kelvara\\Tarnwick\\");
const QString kStarterName = QStringLiteral("Tarnlaunch");

// The program to start at logon. The desktop program runs from a file of its own
// (tarnwick-desktop), which `tarnwick` beside it hands the desktop over to: the start at logon
// names `tarnwick`, as the user does.
QString RunningProgramFile()
{
    const QString running = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QFileInfo info(running);
    if (info.fileName() == QLatin1String(kDesktopProgramName)) {
        const QString front = info.absolutePath() + QLatin1Char('/') + QLatin1String(kProgramName);
        if (QFileInfo(front).isFile()) return front;
    }
    return running;
}

// A desktop entry's Exec needs the path quoted for the launcher's argument rules ("`$\ escaped
// inside double quotes, % doubled), and then escaped once more as a string value of the file
// (\ doubled). Control characters have no reliable spelling there: such a path gets no entry.
std::optional<QString> ExecValue(const QString &path)
{
    QString arg = QStringLiteral("\"");
    for (QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            arg.append(QLatin1Char('\\'));
        if (c == QLatin1Char('%')) arg.append(QLatin1Char('%'));
        arg.append(c);
    }
    arg.append(QLatin1Char('"'));
    return QString(arg).replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

QString StringValue(const QString &text)
{
    return QString(text).replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

// Creates `target` with `bytes` only when no file of that name exists, and never replaces one:
// the content is first written in full (and on disk) under a name of its own, then renamed to
// the target by a rename that fails when the target exists. A crash therefore never leaves a
// half-written starter that later calls would take for one already in place.
bool PlaceNew(const QString &target, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    const QFileInfo info(target);
    if (info.exists() || info.isSymLink()) return false;
    if (!QDir().mkpath(info.absolutePath())) return false;
    const QString staging = info.absolutePath() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".%1.new").arg(QCoreApplication::applicationPid());
    QSaveFile out(staging);
    if (!out.open(QIODevice::WriteOnly)) return false;
    if (out.write(bytes) != bytes.size()) {
        out.cancelWriting();
        return false;
    }
    if (!out.commit()) return false;
    const bool placed = QFile::setPermissions(staging, permissions) && QFile::rename(staging, target);
    if (!placed) QFile::remove(staging);
    return placed;
}

QString EntryText(const QString &starter, const QString &exec)
{
    return QStringLiteral(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tarnlaunch\n"
        "Comment=Starts Tarnwick at logon when its auto-start option is on\n"
        "Exec=%1\n"
        "TryExec=%2\n"
        "Terminal=false\n").arg(exec, StringValue(starter));
}

const QFileDevice::Permissions kEntryPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// A portable copy: the starter is copied into the user's folder, so that the start at logon
// works wherever the program is moved to.
void PlaceStarterCopy(const QString &dir)
{
    const QString copy = StarterCopyFile();
    if (!QFileInfo::exists(copy)) {
        QFile shipped(dir + kStarterName);
        if (!shipped.open(QIODevice::ReadOnly)) return;
        const QByteArray bytes = shipped.readAll();
        if (shipped.error() != QFileDevice::NoError) return;
        const auto permissions = shipped.permissions() | QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner;
        PlaceNew(copy, bytes, permissions);
    }
    // The entry is only worth writing when there is a starter for it to run.
    if (!QFileInfo(copy).isFile()) return;
    const auto exec = ExecValue(copy);
    if (!exec) return;
    PlaceNew(StarterEntryFile(), EntryText(copy, *exec).toUtf8(), kEntryPermissions);
}

// An installed copy: the entry runs the installed starter itself, which apt upgrades and removes
// (TryExec then makes the session skip the entry), instead of a copy that would go stale. An
// entry that is exactly the one an earlier portable-style registration wrote for the user's copy
// is moved over to the installed starter; any other entry, a user's edit included, is left alone.
void PlaceInstalledStarterEntry(const QString &dir)
{
    const QString starter = dir + kStarterName;
    if (!QFileInfo(starter).isExecutable()) return;
    const auto exec = ExecValue(starter);
    if (!exec) return;
    const QByteArray entry = EntryText(starter, *exec).toUtf8();
    const QString file = StarterEntryFile();
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink()) {
        PlaceNew(file, entry, kEntryPermissions);
        return;
    }
    const QString copy = StarterCopyFile();
    const auto copyExec = ExecValue(copy);
    if (!copyExec || QFileInfo(file).isSymLink()) return;
    QFile current(file);
    if (!current.open(QIODevice::ReadOnly)) return;
    const QByteArray existing = current.read(64 * 1024);
    current.close();
    if (existing != EntryText(copy, *copyExec).toUtf8()) return;
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return;
    if (out.write(entry) != entry.size()) {
        out.cancelWriting();
        return;
    }
    out.commit();
}

void PlaceStarter(const QString &programFile, bool packaged)
{
    const QString dir = ProgramDirectoryOf(programFile);
    if (dir.isEmpty()) return;
    if (packaged)
        PlaceInstalledStarterEntry(dir);
    else
        PlaceStarterCopy(dir);
}

} // namespace

QString StarterCopyFile()
{
    return UserConfigDirectory() + QStringLiteral("/tarnwick/") + kStarterName;
}

QString StarterEntryFile()
{
    return UserConfigDirectory() + QStringLiteral("/autostart/") + kStarterName + QStringLiteral(".desktop");
}

void RegisterAutoStartAs(const QString &programFile, bool autoStartChecked, const QString &settingsDir,
                         std::optional<bool> packaged)
{
    try {
        RegistryStore reg;
        if (reg.OpenKey(kKey, true)) {
            if (!programFile.isEmpty() && reg.WriteString(QStringLiteral("path"), programFile)
                && reg.WriteInteger(QStringLiteral("autostart"), autoStartChecked ? 1 : 0))
                reg.WriteString(QStringLiteral("settings"), settingsDir);
            reg.CloseKey();
        }
        PlaceStarter(programFile, packaged.value_or(IsPackagedProgram(ProgramDirectoryOf(programFile))));
    } catch (...) {
        // The acceptance goes on whatever happens here; auto-start is not worth a message.
    }
}

void RegisterAutoStart(bool autoStartChecked)
{
    try {
        const QString program = RunningProgramFile();
        // Only a folder other than the one the program would choose by itself is passed on
        // (--settings DIR): the usual one follows the program when it moves or is installed.
        const QString settings = SettingsDirectory();
        const QString dir = ProgramDirectory();
        const QString usual = ChooseUserFolders(dir, IsInstalledFolder(dir)).Settings;
        const bool own = settings.isEmpty() || QFileInfo(settings) == QFileInfo(usual);
        RegisterAutoStartAs(program, autoStartChecked, own ? QString() : QDir::cleanPath(settings));
    } catch (...) {
    }
}

} // namespace tarnwick
