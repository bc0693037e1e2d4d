// Where the user's files go: beside a portable copy, in the XDG folders for an installed program.
#include "monitor/core/Core.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>
#include <unistd.h>

using namespace tarnwick;

namespace {

// Sets (or, with nullopt, removes) environment variables for one scope, then restores them.
class EnvScope {
public:
    // Records the value found before each change, so the destructor can put it back. The name is
    // kept as a pointer, not copied, and must outlive this object; string literals do.
    void Set(const char *name, std::optional<QByteArray> value)
    {
        // nullopt records a variable that was not set, which the destructor removes again; one set
        // to an empty value is restored as empty.
        saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
        if (value) qputenv(name, *value);
        else qunsetenv(name);
    }
    ~EnvScope()
    {
        // Newest first: when one name was set twice, its oldest record is applied last, so the
        // value from before the scope wins.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) qputenv(it->first, *it->second);
            else qunsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char *, std::optional<QByteArray>>> saved_;
};

struct FolderCase {
    // Becomes the test's name suffix, so it must be unique and hold only characters gtest accepts
    // there.
    const char *name;
    bool installed;
    bool iniBeside;
    // nullopt leaves the variable unset. A value starting with '/' is moved under the fixture's
    // root; others are passed on as they stand.
    std::optional<QByteArray> xdgConfig, xdgData;
    const char *settings; // "<program>" for the program folder, else under the fixture's root
    const char *data;
};

class UserFoldersTest : public ::testing::TestWithParam<FolderCase> {};

// Builds a program folder under a temporary root, points the environment into that root, and
// compares both chosen folders as exact strings, trailing slash included.
TEST_P(UserFoldersTest, FollowTheProgramFolderOrTheXdgFolders)
{
    const FolderCase &c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString program = root.path() + "/lib/tarnwick/";
    ASSERT_TRUE(QDir().mkpath(program));
    // An empty file is enough: only its presence differs between the cases.
    if (c.iniBeside) {
        QFile ini(program + "tarnwick.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    }
    auto expand = [&](const char *v) {
        const QString s = QString::fromUtf8(v);
        return s == "<program>" ? program : root.path() + s;
    };
    // "/cfg" becomes the root's path plus "/cfg", while "cfg", "" and nullopt stay unchanged, so
    // the relative and unset cases reach the code under test as such.
    auto absolute = [&](const std::optional<QByteArray> &v) -> std::optional<QByteArray> {
        if (!v || !v->startsWith('/')) return v;
        return QFile::encodeName(root.path()) + *v;
    };
    // Declared after root, so the environment is restored before the temporary folder is removed.
    EnvScope env;
    // HOME is moved too, so the fallback cases resolve to "/home/.config/tarnwick/" under the root
    // and not to the real user's folders.
    env.Set("HOME", QFile::encodeName(root.path() + "/home"));
    env.Set("XDG_CONFIG_HOME", absolute(c.xdgConfig));
    env.Set("XDG_DATA_HOME", absolute(c.xdgData));

    const UserFolders f = ChooseUserFolders(program, c.installed);
    EXPECT_EQ(f.Settings, expand(c.settings));
    EXPECT_EQ(f.Data, expand(c.data));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFoldersTest,
    ::testing::Values(
        FolderCase{"PortableCopyKeepsEverythingBesideItself", false, false, "/cfg", "/data", "<program>", "<program>"},
        FolderCase{"InstalledUsesTheXdgFolders", true, false, "/cfg", "/data", "/cfg/tarnwick/", "/data/tarnwick/"},
        FolderCase{"InstalledWithoutXdgVariablesUsesHome", true, false, std::nullopt, std::nullopt,
                   "/home/.config/tarnwick/", "/home/.local/share/tarnwick/"},
        FolderCase{"RelativeXdgValuesAreIgnored", true, false, QByteArray("cfg"), QByteArray(""),
                   "/home/.config/tarnwick/", "/home/.local/share/tarnwick/"},
        FolderCase{"AnIniBesideAnInstalledProgramIsUsedAsItIs", true, true, "/cfg", "/data", "<program>",
                   "<program>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UserFolders, SettingsOptionMovesTheUsersFilesButNotTheProgramFolder)
{
    QTemporaryDir a, b;
    SetProgramDirectory(a.path());
    EXPECT_EQ(SettingsDirectory(), a.path() + "/");
    EXPECT_EQ(DataDirectory(), a.path() + "/");
    SetSettingsDirectory(b.path());
    EXPECT_EQ(SettingsDirectory(), b.path() + "/");
    EXPECT_EQ(DataDirectory(), b.path() + "/");
    EXPECT_EQ(ProgramDirectory(), a.path() + "/"); // plans.ini and the starter stay with the program
    // Both folders are held outside the test; cleared here so that later tests in this process do
    // not see the temporary paths.
    SetSettingsDirectory(QString());
    SetProgramDirectory(QString());
}

TEST(UserFolders, InstalledFolderIsOneTheUserCannotWrite)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/";
    EXPECT_FALSE(IsInstalledFolder(path));
    // A folder that does not exist counts as one the user cannot write.
    EXPECT_TRUE(IsInstalledFolder(path + "missing/"));
    // Skipped only here, so the checks above still run as root.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder; the read-only case needs another user";
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_TRUE(IsInstalledFolder(path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A portable copy made from the package's folder (marker and all) keeps its own updates; only a
// folder its user cannot write, with the package's marker in it, is the package's.
TEST(UserFolders, PackagedProgramIsAnInstalledFolderWithThePackagesMarker)
{
    QTemporaryDir withMarker, without;
    const QString marked = withMarker.path() + "/";
    const QString plain = without.path() + "/";
    QFile marker(marked + kPackageMarkerName);
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    // The marker alone does not decide: this folder is still writable.
    EXPECT_FALSE(IsPackagedProgram(marked));
    EXPECT_FALSE(IsPackagedProgram(plain));
    EXPECT_FALSE(IsPackagedProgram(QString()));
    EXPECT_FALSE(RunsFromPackage()); // the test program runs from the build tree
    if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder; the read-only case needs another user";
    // With both folders read-only, the marker is the only difference left between the two checks
    // below.
    for (const QString &d : {marked, plain}) ASSERT_TRUE(QFile::setPermissions(d, QFile::ReadOwner | QFile::ExeOwner));
    EXPECT_TRUE(IsPackagedProgram(marked));
    EXPECT_FALSE(IsPackagedProgram(plain));
    // Write permission is needed again before the temporary folders are removed: the marker file
    // cannot be deleted from a read-only folder.
    for (const QString &d : {marked, plain})
        QFile::setPermissions(d, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace
