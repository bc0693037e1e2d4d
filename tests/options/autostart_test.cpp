// Registration for auto-start: the two values in the store, the starter's copy and its desktop
// entry, with a config folder and a program directory of the test's own.
#include "monitor/core/Core.h"
#include "monitor/options/AutoStartRegistration.h"
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

const QString kKey = QStringLiteral("Software\\Kelvara\\Tarnwick\\");

QByteArray Read(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void Write(const QString &file, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

class AutoStart : public ::testing::Test {
protected:
    QTemporaryDir root;
    // Every character that the desktop entry must escape, in the config folder's name.
    QString config = root.filePath(QStringLiteral("cfg a b\"c$d%e\\f`g"));
    QString program = root.filePath(QStringLiteral("program"));
    // The program as it would lie in `program`, with its starter beside it.
    QString programFile = program + QStringLiteral("/tarnwick");
    QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");

    void SetUp() override
    {
        useConfig(config);
        SetProgramDirectory(program);
        Write(program + QStringLiteral("/Tarnlaunch"), "starter one");
        QFile::setPermissions(program + QStringLiteral("/Tarnlaunch"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    void TearDown() override
    {
        SetProgramDirectory(QString());
        SetSettingsDirectory(QString());
        if (savedXdg.isNull()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", savedXdg);
    }
    void useConfig(const QString &dir) { qputenv("XDG_CONFIG_HOME", dir.toUtf8()); }

    QString storeFile() const { return config + QStringLiteral("/tarnwick/registry.reg"); }
    std::optional<QString> path() const
    {
        RegistryStore reg(storeFile());
        return reg.OpenKey(kKey, false) ? reg.ReadString(QStringLiteral("path")) : std::nullopt;
    }
    std::optional<QString> settings() const
    {
        RegistryStore reg(storeFile());
        return reg.OpenKey(kKey, false) ? reg.ReadString(QStringLiteral("settings")) : std::nullopt;
    }
    std::optional<std::int32_t> autoStart() const
    {
        RegistryStore reg(storeFile());
        return reg.OpenKey(kKey, false) ? reg.ReadInteger(QStringLiteral("autostart")) : std::nullopt;
    }
};

TEST_F(AutoStart, FirstAcceptanceUncheckedWritesZeroAndStillPlacesTheStarter)
{
    RegisterAutoStartAs(programFile, false);

    EXPECT_EQ(path(), programFile);
    EXPECT_EQ(autoStart(), 0);

    const QString copy = config + QStringLiteral("/tarnwick/Tarnlaunch");
    EXPECT_EQ(StarterCopyFile(), copy);
    EXPECT_EQ(Read(copy), "starter one");
    EXPECT_TRUE(QFileInfo(copy).isExecutable());

    EXPECT_EQ(StarterEntryFile(), config + QStringLiteral("/autostart/Tarnlaunch.desktop"));
    const QByteArray dir = root.path().toUtf8();
    EXPECT_EQ(Read(StarterEntryFile()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tarnlaunch\n"
              "Comment=Starts Tarnwick at logon when its auto-start option is on\n"
              "Exec=\"" + dir + R"(/cfg a b\\"c\\$d%%e\\\\f\\`g/tarnwick/Tarnlaunch")" "\n"
              "TryExec=" + dir + R"(/cfg a b"c$d%e\\f`g/tarnwick/Tarnlaunch)" "\n"
              "Terminal=false\n");
}

TEST_F(AutoStart, TogglingChangesOnlyTheSwitch)
{
    RegisterAutoStartAs(programFile, true);
    EXPECT_EQ(autoStart(), 1);
    // The user hides the entry, and a newer starter ships: neither is undone by later acceptances.
    Write(StarterEntryFile(), Read(StarterEntryFile()) + "Hidden=true\n");
    const QByteArray entry = Read(StarterEntryFile());
    Write(program + QStringLiteral("/Tarnlaunch"), "starter two");

    RegisterAutoStartAs(programFile, false);
    EXPECT_EQ(autoStart(), 0);
    const QByteArray off = Read(storeFile());
    RegisterAutoStartAs(programFile, true);
    EXPECT_EQ(autoStart(), 1);

    QByteArray on = Read(storeFile());
    EXPECT_EQ(on.replace("dword:00000001", "dword:00000000"), off);
    EXPECT_EQ(Read(StarterCopyFile()), "starter one");
    EXPECT_EQ(Read(StarterEntryFile()), entry);
    EXPECT_EQ(path(), programFile);
}

TEST_F(AutoStart, ADifferentStarterAlreadyInPlaceIsLeftUnchanged)
{
    Write(StarterCopyFile(), "someone else's starter");
    Write(StarterEntryFile(), "[Desktop Entry]\nExec=/usr/bin/true\n");
    RegisterAutoStartAs(programFile, true);
    EXPECT_EQ(Read(StarterCopyFile()), "someone else's starter");
    EXPECT_EQ(Read(StarterEntryFile()), "[Desktop Entry]\nExec=/usr/bin/true\n");
    EXPECT_EQ(autoStart(), 1);
    // Nothing half-made is left beside them.
    EXPECT_EQ(QDir(config + QStringLiteral("/autostart")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(AutoStart, AMovedProgramRewritesPath)
{
    RegisterAutoStartAs(programFile, true);
    RegisterAutoStartAs(QStringLiteral("/home/u/new place/tarnwick"), true);
    EXPECT_EQ(path(), QStringLiteral("/home/u/new place/tarnwick"));
    EXPECT_EQ(autoStart(), 1);
}

TEST_F(AutoStart, AStoreThatCannotBeWrittenChangesNothing)
{
    // Root ignores permission bits; a regular file where a folder must go stops everyone.
    Write(root.filePath(QStringLiteral("blocker")), "plain file");
    useConfig(root.filePath(QStringLiteral("blocker/config")));
    const QStringList before = QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_NO_THROW(RegisterAutoStart(true));
    EXPECT_EQ(Read(root.filePath(QStringLiteral("blocker"))), "plain file");
    EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
}

TEST_F(AutoStart, ADamagedStoreIsLeftAsItIsAndTheStarterStillPlaced)
{
    const QByteArray damaged = "[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"autostart\"=dword:1\n";
    Write(storeFile(), damaged);
    RegisterAutoStartAs(programFile, true);
    EXPECT_EQ(Read(storeFile()), damaged);
    EXPECT_EQ(Read(StarterCopyFile()), "starter one");
    EXPECT_TRUE(QFileInfo::exists(StarterEntryFile()));
}

TEST_F(AutoStart, WithoutAShippedStarterOnlyTheValuesAreWritten)
{
    QFile::remove(program + QStringLiteral("/Tarnlaunch"));
    RegisterAutoStartAs(programFile, true);
    EXPECT_EQ(autoStart(), 1);
    EXPECT_FALSE(QFileInfo::exists(StarterCopyFile()));
    EXPECT_FALSE(QFileInfo::exists(StarterEntryFile()));
}

// Started with a settings folder of its own (--settings DIR): the running program is recorded
// with that folder, which the starter passes on; the starter itself is the one beside the
// program, never one that happens to lie in the settings folder.
TEST_F(AutoStart, SettingsFolderIsPassedOnAndTheStarterComesFromBesideTheProgram)
{
    // The program runs from where the test runs; DIR holds a file named like the starter.
    SetProgramDirectory(QString());
    const QString settingsDir = root.filePath(QStringLiteral("settings dir"));
    Write(settingsDir + QStringLiteral("/Tarnlaunch"), "not the starter");
    SetSettingsDirectory(settingsDir);
    RegisterAutoStart(true);
    SetSettingsDirectory(QString());
    const QString running = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    EXPECT_EQ(path(), running);
    EXPECT_EQ(autoStart(), 1);
    EXPECT_EQ(settings(), settingsDir);
    EXPECT_NE(Read(StarterCopyFile()), "not the starter");
    const QString beside = QFileInfo(running).absolutePath() + QStringLiteral("/Tarnlaunch");
    EXPECT_EQ(Read(StarterCopyFile()), QFileInfo::exists(beside) ? Read(beside) : QByteArray("<missing>"));

    // Without a folder of its own, nothing is passed on, also after one was.
    RegisterAutoStart(true);
    EXPECT_EQ(settings(), QString());
    RegisterAutoStartAs(programFile, true, QStringLiteral("/srv/tarnwick settings"));
    EXPECT_EQ(settings(), QStringLiteral("/srv/tarnwick settings"));
}

// An installed copy (apt upgrades and removes it) starts at logon through the installed starter:
// no copy in the user's folder, and TryExec makes a removed package's entry inert.
TEST_F(AutoStart, AnInstalledCopyRunsTheInstalledStarterWithoutACopy)
{
    RegisterAutoStartAs(programFile, true, QString(), true);
    EXPECT_EQ(path(), programFile);
    EXPECT_EQ(autoStart(), 1);
    EXPECT_FALSE(QFileInfo::exists(StarterCopyFile()));
    const QByteArray starter = (program + QStringLiteral("/Tarnlaunch")).toUtf8();
    const QByteArray entry = Read(StarterEntryFile());
    EXPECT_TRUE(entry.contains("\nExec=\"" + starter + "\"\n")) << entry.constData();
    EXPECT_TRUE(entry.contains("\nTryExec=" + starter + "\n")) << entry.constData();
}

TEST_F(AutoStart, AnInstalledCopyTakesOverOnlyTheEntryWrittenForTheUsersCopy)
{
    // Registered once as a portable copy (an older package did so), then installed.
    RegisterAutoStartAs(programFile, true, QString(), false);
    const QByteArray forCopy = Read(StarterEntryFile());
    RegisterAutoStartAs(programFile, true, QString(), true);
    const QByteArray installed = Read(StarterEntryFile());
    EXPECT_NE(installed, forCopy);
    EXPECT_TRUE(installed.contains("TryExec=" + (program + QStringLiteral("/Tarnlaunch")).toUtf8()));
    // Once there, it stays; and an entry the user changed is never replaced.
    RegisterAutoStartAs(programFile, false, QString(), true);
    EXPECT_EQ(Read(StarterEntryFile()), installed);
    Write(StarterEntryFile(), forCopy + "Hidden=true\n");
    RegisterAutoStartAs(programFile, true, QString(), true);
    EXPECT_EQ(Read(StarterEntryFile()), forCopy + "Hidden=true\n");
}

} // namespace
