// The value store's file format, its strict types, and that it never spoils a file it cannot read.
#include "platform/RegistryStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using tarnwick::RegistryStore;

namespace {

// These tests drive RegistryStore against a real file in a temporary folder and judge it by the
// bytes on disk. Data goes two ways: put() lays down chosen bytes that a store must then parse, or
// a store writes and text() reads the file back for an exact comparison. A store needs a
// successful OpenKey before its values can be read or written, so nearly every test begins with
// that call. Stores built on the same path share only the file, which is how one test plays two
// programs at once.
const QString kKey = QStringLiteral("Software\\Kelvara\\Tarnwick\\");

class Registry : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no test sees a file left by another, and
    // the folder is deleted with the fixture.
    QTemporaryDir dir;
    // The tarnwick subfolder does not exist at first. A test that skips put() therefore also
    // checks that the store makes the folder itself.
    QString file() const { return dir.filePath(QStringLiteral("tarnwick/registry.reg")); }

    // Opening with WriteOnly truncates, so repeated calls in a loop replace the content. The bytes
    // are flushed when f is destroyed on return, so a store built afterwards sees them all. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void put(const QByteArray &bytes) const
    {
        QDir().mkpath(dir.filePath(QStringLiteral("tarnwick")));
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The marker for a file that cannot be opened keeps a missing file apart from an empty one in
    // the comparisons.
    QByteArray text() const
    {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
};

TEST_F(Registry, WritesTheExportFormatAndReadsItBack)
{
    RegistryStore reg(file());
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    // The value holds a quote, a backslash and a non-ASCII letter. In the file the first two gain
    // a backslash in front, the letter becomes the UTF-8 bytes C3 A4, and forward slashes stay as
    // they are.
    const QString path = QStringLiteral("/opt/a \"b\" c\\d/tärnwick");
    ASSERT_TRUE(reg.WriteString(QStringLiteral("path"), path));
    ASSERT_TRUE(reg.WriteInteger(QStringLiteral("autostart"), 1));
    ASSERT_TRUE(reg.WriteInteger(QStringLiteral("minus"), -1));
    // The whole file is compared, so this also fixes the order (values as first written) and the
    // header, which has no trailing backslash although kKey ends in one.
    EXPECT_EQ(text(), QByteArray("REGEDIT4\n"
                                 "\n"
                                 "[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n"
                                 "\"path\"=\"/opt/a \\\"b\\\" c\\\\d/t\xc3\xa4rnwick\"\n"
                                 "\"autostart\"=dword:00000001\n"
                                 "\"minus\"=dword:ffffffff\n"));

    // A second store (the other program) sees the same key with or without the trailing
    // backslash, and names in any case.
    RegistryStore other(file());
    ASSERT_TRUE(other.OpenKey(QStringLiteral("software\\kelvara\\tarnwick"), false));
    EXPECT_EQ(other.ReadString(QStringLiteral("PATH")), path);
    EXPECT_EQ(other.ReadInteger(QStringLiteral("autostart")), 1);
    EXPECT_EQ(other.ReadInteger(QStringLiteral("minus")), -1);

    // Rewriting replaces in place; the key is not added twice.
    ASSERT_TRUE(other.OpenKey(kKey, true));
    ASSERT_TRUE(other.WriteInteger(QStringLiteral("Autostart"), 0));
    EXPECT_EQ(text().count("[HKEY_CURRENT_USER"), 1);
    // The value was rewritten as "Autostart", yet the line keeps the spelling it was created with.
    EXPECT_TRUE(text().contains("\"autostart\"=dword:00000000\n"));
    // reg opened its key before other wrote, and still reads 0 instead of its own earlier 1, so a
    // read must not rely on what the store knew at opening.
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("autostart")), 0);
}

TEST_F(Registry, AValueOfOneTypeDoesNotReadAsTheOther)
{
    // The input also has CRLF line ends and a backslash before the closing bracket, both of which
    // must be accepted.
    put("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick\\]\r\n"
        "\"autostart\"=\"1\"\r\n\"path\"=dword:00000001\r\n\"blob\"=hex:01,02\r\n");
    RegistryStore reg(file());
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    EXPECT_EQ(reg.GetValueType(QStringLiteral("autostart")), RegistryStore::ValueType::String);
    EXPECT_FALSE(reg.ReadInteger(QStringLiteral("autostart")));
    EXPECT_EQ(reg.ReadString(QStringLiteral("autostart")), QStringLiteral("1"));
    EXPECT_EQ(reg.GetValueType(QStringLiteral("path")), RegistryStore::ValueType::Integer);
    EXPECT_FALSE(reg.ReadString(QStringLiteral("path")));
    // A hex value exists but has no reader: both reads come back empty, and only its type tells it
    // from a missing name, which gives None.
    EXPECT_EQ(reg.GetValueType(QStringLiteral("blob")), RegistryStore::ValueType::Other);
    EXPECT_FALSE(reg.ReadString(QStringLiteral("blob")));
    EXPECT_FALSE(reg.ReadInteger(QStringLiteral("blob")));
    EXPECT_EQ(reg.GetValueType(QStringLiteral("missing")), RegistryStore::ValueType::None);
    EXPECT_FALSE(reg.ReadString(QStringLiteral("missing")));

    // The file still holds the values; without a current key neither reading nor writing reaches
    // them.
    reg.CloseKey();
    EXPECT_FALSE(reg.ReadString(QStringLiteral("autostart")));
    EXPECT_FALSE(reg.WriteInteger(QStringLiteral("autostart"), 1));
}

TEST_F(Registry, DwordsAreHex)
{
    // 00000010 must give 16, not 10. Digits may be upper case or fewer than eight, and values from
    // 80000000 up wrap to negative numbers, so 80000000 is INT32_MIN.
    const struct {
        const char *digits;
        std::int32_t value;
    } cases[] = {{"00000010", 16}, {"ffffffff", -1}, {"7FFFFFFF", 2147483647}, {"80000000", INT32_MIN}, {"2", 2}};
    for (const auto &c : cases) {
        put(QByteArray("REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"v\"=dword:") + c.digits + "\n");
        RegistryStore reg(file());
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("K"), false)) << c.digits;
        EXPECT_EQ(reg.ReadInteger(QStringLiteral("v")), c.value) << c.digits;
    }
}

TEST_F(Registry, KeepsWhatItDoesNotChange)
{
    // Each part is something a rewrite could lose: a comment, a key of the same path under another
    // root, a default value, a hex value continued on a second line, and a key that follows.
    const QByteArray before = "REGEDIT4\n"
                              "; kept by hand\n"
                              "[HKEY_LOCAL_MACHINE\\Software\\Kelvara\\Tarnwick]\n"
                              "\"autostart\"=dword:00000005\n"
                              "\n"
                              "[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n"
                              "@=\"default\"\n"
                              "\"blob\"=hex:01,02,\\\n"
                              "  03,04\n"
                              "\"autostart\"=dword:00000001\n"
                              "\n"
                              "[HKEY_CURRENT_USER\\Software\\Other]\n"
                              "\"x\"=\"y\"\n";
    put(before);
    RegistryStore reg(file());
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    // The empty name addresses the key's default value, the @ line.
    EXPECT_EQ(reg.ReadString(QString()), QStringLiteral("default"));
    ASSERT_TRUE(reg.WriteInteger(QStringLiteral("autostart"), 0));
    ASSERT_TRUE(reg.WriteString(QStringLiteral("path"), QStringLiteral("/p")));
    QByteArray after = before;
    // Only the current user's line matches, since the other root holds 00000005. The new value
    // belongs right after the key's last one, before the blank line.
    after.replace("\"autostart\"=dword:00000001\n", "\"autostart\"=dword:00000000\n\"path\"=\"/p\"\n");
    EXPECT_EQ(text(), after);
}

TEST_F(Registry, ADamagedFileReadsEmptyAndIsNeverWritten)
{
    // One bad line condemns the whole file. Beyond the marked cases: another header, a value
    // before any key, a backslash escaping neither quote nor backslash, nine digits, a 0x prefix,
    // an unquoted name and an unclosed bracket.
    const QByteArray damaged[] = {
        "[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"autostart\"=dword:00000001\n", // no header
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n",
        "REGEDIT4\n\"autostart\"=dword:00000001\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"/opt/tarn", // cut short
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"a\\b\"\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"autostart\"=dword:000000001\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"autostart\"=dword:0x1\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\nautostart=1\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick\n",
        "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n\"path\"=\"\xff\xfe\"\n", // not UTF-8
    };
    for (const QByteArray &bytes : damaged) {
        put(bytes);
        RegistryStore reg(file());
        EXPECT_TRUE(reg.IsDamaged()) << bytes.constData();
        EXPECT_FALSE(reg.KeyExists(kKey)) << bytes.constData();
        // Even with creation allowed the key must not open, as creating it would mean writing to
        // the file.
        EXPECT_FALSE(reg.OpenKey(kKey, true)) << bytes.constData();
        EXPECT_FALSE(reg.WriteInteger(QStringLiteral("autostart"), 0));
        EXPECT_EQ(text(), bytes);
    }
}

TEST_F(Registry, CreatesFileAndFoldersOnlyWhenAKeyIsCreated)
{
    RegistryStore reg(file());
    EXPECT_FALSE(reg.IsDamaged());
    EXPECT_FALSE(reg.OpenKey(kKey, false));
    EXPECT_FALSE(QFile::exists(file()));
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    EXPECT_EQ(text(), QByteArray("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Kelvara\\Tarnwick]\n"));
    // No section bears this name; it exists because a longer key lies beneath it.
    EXPECT_TRUE(reg.KeyExists(QStringLiteral("Software\\Kelvara")));
    // An empty part between two backslashes, or a name that is nothing but a backslash, is no key.
    EXPECT_FALSE(reg.OpenKey(QStringLiteral("Software\\\\Kelvara"), true));
    EXPECT_FALSE(reg.OpenKey(QStringLiteral("\\"), true));
    // Hidden files are listed too, so a leftover helper file beside the registry would fail this.
    EXPECT_EQ(QDir(dir.filePath(QStringLiteral("tarnwick"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("registry.reg")});

    // An empty file holds nothing worth keeping: it is simply empty.
    put("");
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    EXPECT_TRUE(reg.WriteInteger(QStringLiteral("autostart"), 1));
}

TEST_F(Registry, RefusesWhatCannotBeStoredOnOneLine)
{
    RegistryStore reg(file());
    ASSERT_TRUE(reg.OpenKey(kKey, true));
    const QByteArray before = text();
    // A line break is refused in the value and, below, in the name. Either would split the entry
    // and leave a file that reads as damaged.
    EXPECT_FALSE(reg.WriteString(QStringLiteral("path"), QStringLiteral("/a\nb")));
    EXPECT_FALSE(reg.WriteString(QStringLiteral("pa\rth"), QStringLiteral("/a")));
    EXPECT_EQ(text(), before);
}

TEST_F(Registry, AnUnwritableLocationFailsQuietly)
{
    // Permission bits do not stop root, a regular file in the way does.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through a regular file, so the folders cannot be made.
    RegistryStore reg(dir.filePath(QStringLiteral("blocker/tarnwick/registry.reg")));
    EXPECT_FALSE(reg.OpenKey(kKey, true));
    EXPECT_FALSE(reg.HasCurrentKey());
    EXPECT_FALSE(reg.ReadString(QStringLiteral("path")));
}

TEST(RegistryLocation, FollowsXdgConfigHome)
{
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", "/home/someone");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg/");
    // The trailing slash of the variable must not be doubled. The checks are EXPECT, not ASSERT,
    // so that a failure still reaches the lines that restore the environment.
    EXPECT_EQ(RegistryStore::DefaultFileName(), QStringLiteral("/tmp/cfg/tarnwick/registry.reg"));
    qputenv("XDG_CONFIG_HOME", "relative/cfg"); // not absolute: ignored, as the base directory rules say
    EXPECT_EQ(RegistryStore::DefaultFileName(), QStringLiteral("/home/someone/.config/tarnwick/registry.reg"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RegistryStore::DefaultFileName(), QStringLiteral("/home/someone/.config/tarnwick/registry.reg"));
    qputenv("HOME", savedHome);
    // A null array means the variable was not set, which differs from set but empty, so it is
    // removed again and not set to nothing.
    if (savedXdg.isNull()) qunsetenv("XDG_CONFIG_HOME");
    else qputenv("XDG_CONFIG_HOME", savedXdg);
}

} // namespace
