// Runs the built Tarnlaunch against value-store files of every shape and watches whether it starts
// the program named by "path" (a script that leaves a marker file).
//
// The test process makes itself the subreaper of its descendants, so the program Tarnlaunch starts
// detached is handed to it when its own parent ends. Waiting until no descendant is left then
// tells, without any sleeping, both that a started program has finished and that none was started.
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <vector>

namespace {

struct Case {
    const char *name;
    const char *registry; // nullptr: no file at all; @SCRIPT@, @GONE@ and @DIR@ stand for escaped paths
    bool starts;
    const char *arguments = ""; // what the started program is given, one per line; @DIR@ as above
};

const Case kCases[] = {
    {"On", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n", true},
    {"Off", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000000\n", false},
    {"Two", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000002\n", true},
    {"MinusOne", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:ffffffff\n", true},
    {"AutostartAsString", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=\"1\"\n", false},
    {"AutostartMissing", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n", false},
    {"PathNotAString", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=dword:00000001\n\"autostart\"=dword:00000001\n", false},
    {"PathMissing", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"autostart\"=dword:00000001\n", false},
    {"PathGone", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@GONE@\"\n\"autostart\"=dword:00000001\n", false},
    // A bare name would be found along PATH, which holds the script's folder here.
    {"PathNotFull", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"marker.sh\"\n\"autostart\"=dword:00000001\n", false},
    {"KeyWithTrailingBackslashAndOtherCase", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\kelvara\\Tarnwick\\]\r\n\"Path\"=\"@SCRIPT@\"\r\n\"AutoStart\"=dword:00000001\r\n", true},
    {"NoKey", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Other]\n\"autostart\"=dword:00000001\n", false},
    {"NoFile", nullptr, false},
    // The settings folder Tarnwick ran with is passed on; one that is not a full folder name is not.
    {"SettingsFolder", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n\"settings\"=\"@DIR@\"\n", true, "--settings\n@DIR@\n"},
    {"SettingsEmpty", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n\"settings\"=\"\"\n", true},
    {"SettingsRelative", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n\"settings\"=\"conf\"\n", true},
    {"SettingsNotAString", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n\"settings\"=dword:00000001\n", true},
    {"SettingsButOff", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000000\n\"settings\"=\"@DIR@\"\n", false},
    {"Damaged", "[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"@SCRIPT@\"\n\"autostart\"=dword:00000001\n", false},
};

QByteArray Escaped(const QString &path)
{
    QString s = path;
    s.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return s.toUtf8();
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Tarnlaunch : public ::testing::TestWithParam<Case> {};

TEST_P(Tarnlaunch, StartsThePathOnlyWhenSwitchedOn)
{
    const Case &c = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Quote, backslash and space in the folder check the string escapes on the way through.
    const QString programDir = root.filePath(QStringLiteral("pro g \"q\" back\\slash"));
    ASSERT_TRUE(QDir().mkpath(programDir));
    const QString script = programDir + QStringLiteral("/marker.sh");
    const QString marker = root.filePath(QStringLiteral("marker"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + marker.toUtf8() + "'\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QString settingsDir = root.filePath(QStringLiteral("set \"tings\" dir"));
    const QString config = root.filePath(QStringLiteral("config"));
    const QString regFile = config + QStringLiteral("/tarnwick/registry.reg");
    QByteArray written;
    if (c.registry) {
        written = QByteArray(c.registry);
        written.replace("@SCRIPT@", Escaped(script));
        written.replace("@GONE@", Escaped(programDir + QStringLiteral("/gone.sh")));
        written.replace("@DIR@", Escaped(settingsDir));
        ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/tarnwick")));
        QFile f(regFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(written);
    }

    // A bare environment: no display, no Qt platform, the config folder of this test only.
    const QByteArray tarnlaunch = TARNWICK_BIN_DIR "/Tarnlaunch";
    std::vector<QByteArray> env = {"PATH=" + programDir.toUtf8() + ":/usr/bin:/bin",
                                   "HOME=" + root.path().toUtf8(), "XDG_CONFIG_HOME=" + config.toUtf8()};
    std::vector<char *> envp;
    for (QByteArray &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(tarnlaunch.constData()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);

    int launchStatus = -1;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(-1, &status, 0);
        if (done == -1) {
            if (errno == EINTR) continue;
            ASSERT_EQ(errno, ECHILD);
            break;
        }
        if (done == pid) launchStatus = status;
    }
    ASSERT_TRUE(WIFEXITED(launchStatus));
    EXPECT_EQ(WEXITSTATUS(launchStatus), 0);
    EXPECT_EQ(QFile::exists(marker), c.starts);
    if (c.starts) {
        QFile f(marker);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray(c.arguments).replace("@DIR@", settingsDir.toUtf8()));
    }

    tarnwick::RegistryStore reg(regFile);
    if (QByteArray(c.name) == "Damaged") {
        QFile f(regFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), written);
    } else {
        EXPECT_TRUE(reg.KeyExists(QStringLiteral("Software\\Kelvara\\Tarnwick\\")));
    }
}

INSTANTIATE_TEST_SUITE_P(Values, Tarnlaunch, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
