// The INI file: lookups without regard to case, values replaced in place with the other lines
// kept, the first write creating the file, refused writes, and saves that a kill cannot tear.
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Lets GoogleTest print strings readably in failure messages. It stands in the global namespace,
// where QString is declared, because GoogleTest finds PrintTo by argument-dependent lookup; moved
// into the anonymous namespace below, it would not be found.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace tarnwick;

namespace {

// Gives empty bytes when the file cannot be opened, so a missing file and an empty one look alike;
// tests that care about absence ask QFileInfo::exists instead.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opened without text translation, so line ends reach the disk as given. A failed assertion here
// returns from this helper, not from the calling test, though the test is still marked as failed.
void WriteAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Shared by the lookup, in-place write and batch tests. It holds the awkward cases on purpose: a
// key outside a section, blanks around a value, a quoted value, an empty one, a repeated key, a
// commented key and a repeated section. A change here also changes the bytes expected below.
const QByteArray kSample = "; kept comment\r\n"
                           "orphan=outside any section\r\n"
                           "[System]\r\n"
                           "  FapBytes = 1234 \r\n"
                           "plan=3\r\n"
                           "name=\"  quoted  \"\r\n"
                           "empty=\r\n"
                           "flag=2\r\n"
                           "bad=12x\r\n"
                           "plan=99\r\n"
                           "; a=comment\r\n"
                           "\r\n"
                           "[ping]\r\n"
                           "url=host.example\r\n"
                           "[System]\r\n"
                           "late=ignored\r\n";

TEST(IniFile, LooksUpWithoutRegardToCase)
{
    // Parsed from memory; the path is just a name, since this test makes no write.
    const IniFile ini = IniFile::FromBytes(QStringLiteral("/nowhere/x.ini"), kSample);
    // The default is a text that occurs nowhere in the sample, which separates "present but empty"
    // from "not found".
    const auto str = [&](const char *s, const char *k) {
        return ini.ReadString(QString::fromLatin1(s), QString::fromLatin1(k), QStringLiteral("<def>"));
    };
    const struct {
        const char *section, *key, *value;
    } cases[] = {
        {"system", "fapbytes", "1234"}, // blanks around key and value
        {"SYSTEM", "Plan", "3"},        // the first of two
        {"System", "name", "  quoted  "},
        {"System", "empty", ""},        // present but empty is not the default
        {"Ping", "URL", "host.example"},
        {"System", "a", "<def>"},       // comment
        {"System", "orphan", "<def>"},
        {"System", "late", "<def>"},    // a repeated section is not searched
        {"Nope", "plan", "<def>"},
    };
    for (const auto &tc : cases) EXPECT_EQ(str(tc.section, tc.key), QString::fromLatin1(tc.value)) << tc.key;

    EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("fapbytes"), -5), 1234);
    // "12x" has to be rejected as a whole and give the default, not be read as 12.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("bad"), -5), -5);
    // An empty value gives the default when read as a number, although ReadString returns it as an
    // empty string.
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("empty"), -5), -5);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("missing"), -5), -5);
    // The stored 2 shows that a value other than 1 also counts as true.
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("System"), QStringLiteral("flag"), false));
    // "12x" is not a number, so the default decides; asking with both defaults rules out a fixed
    // answer.
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("System"), QStringLiteral("bad"), true));
    EXPECT_FALSE(ini.ReadBool(QStringLiteral("System"), QStringLiteral("bad"), false));
    EXPECT_TRUE(ini.ValueExists(QStringLiteral("system"), QStringLiteral("EMPTY")));
    EXPECT_FALSE(ini.ValueExists(QStringLiteral("system"), QStringLiteral("missing")));
}

TEST(IniFile, WritesReplaceInPlaceAndKeepEverythingElse)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.ini"));
    WriteAll(path, kSample);
    IniFile ini(path);
    // Of the two plan lines the first is changed and plan=99 stays, which matches the lookup,
    // where the first one wins. The key keeps the spelling it has in the file.
    ini.WriteInteger(QStringLiteral("SYSTEM"), QStringLiteral("PLAN"), 7);
    // The line breaks in the value must become blanks. Written as they are, they would split it
    // into three lines, and the next read would see a key b and a section [x]. The new key goes
    // after the section's last filled line, before the blank line that separates it from [ping].
    ini.WriteString(QStringLiteral("system"), QStringLiteral("newkey"), QStringLiteral("a\nb=c\r[x]"));
    // There is no such section yet, so it is added at the end of the file after a blank line, and
    // false is stored as 0.
    ini.WriteBool(QStringLiteral("Tray"), QStringLiteral("type"), false);
    ini.WriteString(QStringLiteral("Ping"), QStringLiteral("ttl"), QStringLiteral("64"));

    const QByteArray expected = "; kept comment\r\n"
                                "orphan=outside any section\r\n"
                                "[System]\r\n"
                                "  FapBytes = 1234 \r\n"
                                "plan=7\r\n"
                                "name=\"  quoted  \"\r\n"
                                "empty=\r\n"
                                "flag=2\r\n"
                                "bad=12x\r\n"
                                "plan=99\r\n"
                                "; a=comment\r\n"
                                "newkey=a b=c [x]\r\n"
                                "\r\n"
                                "[ping]\r\n"
                                "url=host.example\r\n"
                                "ttl=64\r\n"
                                "[System]\r\n"
                                "late=ignored\r\n"
                                "\r\n"
                                "[Tray]\r\n"
                                "type=0\r\n";
    EXPECT_EQ(ReadAll(path), expected);

    // A new object reads the file from disk, so these values cannot come from what the writing
    // object holds in memory.
    const IniFile again(path);
    EXPECT_EQ(again.ReadInteger(QStringLiteral("System"), QStringLiteral("plan"), 0), 7);
    EXPECT_EQ(again.ReadString(QStringLiteral("System"), QStringLiteral("newkey"), QString()),
              QStringLiteral("a b=c [x]"));
    // The default is true, so a false result must have come from the stored 0.
    EXPECT_FALSE(again.ReadBool(QStringLiteral("tray"), QStringLiteral("TYPE"), true));
}

// Files written on other systems: every kind of line end reads the same values, and a write
// changes only the bytes of its own value; the rest (line ends, bytes that are not UTF-8, a last
// line without an end) stays as it was.
TEST(IniFile, EveryLineEndReadsAndUnchangedLinesKeepTheirBytes)
{
    // The number shrinks from seven digits to one, so the bytes after it move but must not change.
    // The byte 0xe9 followed by a line end is not valid UTF-8 and would be lost if the file were
    // decoded and encoded again. In the mixed case the unfinished last line gains a CR LF before
    // the new key is added.
    const struct {
        const char *name;
        QByteArray before, after;
    } cases[] = {
        {"LF", "[System]\nfapbytes=1234567\nname=caf\xe9\n", "[System]\nfapbytes=5\nname=caf\xe9\nnew=1\n"},
        {"CR LF", "[System]\r\nfapbytes=1234567\r\nname=caf\xe9\r\n", "[System]\r\nfapbytes=5\r\nname=caf\xe9\r\nnew=1\r\n"},
        {"CR", "[System]\rfapbytes=1234567\rname=caf\xe9\r", "[System]\rfapbytes=5\rname=caf\xe9\rnew=1\r"},
        {"mixed, no last end", "[System]\r\nfapbytes=1234567\rname=caf\xe9",
         "[System]\r\nfapbytes=5\rname=caf\xe9\r\nnew=1\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tarnwick.ini"));
        WriteAll(path, tc.before);
        IniFile ini(path);
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("fapbytes"), 0), 1234567);
        // Just the presence of the key is checked, as its value holds a byte that is not valid
        // UTF-8; the byte itself is covered by the comparison at the end.
        EXPECT_TRUE(ini.ValueExists(QStringLiteral("System"), QStringLiteral("name")));
        ini.WriteInteger(QStringLiteral("System"), QStringLiteral("fapbytes"), 5);
        ini.WriteInteger(QStringLiteral("System"), QStringLiteral("new"), 1);
        EXPECT_EQ(ReadAll(path), tc.after);
    }
}

// Many writes between BeginUpdate and EndUpdate leave the bytes the same writes one by one would
// leave, and the file is not touched before EndUpdate.
TEST(IniFile, UpdateSavesOnceWhatSingleWritesWouldLeave)
{
    QTemporaryDir dir;
    const QString one = dir.filePath(QStringLiteral("one.ini"));
    const QString batch = dir.filePath(QStringLiteral("batch.ini"));
    WriteAll(one, kSample);
    WriteAll(batch, kSample);
    // The same writes go to both files. They replace existing keys, one of them named in another
    // case, and add two new sections, one of which grows by 50 keys.
    const auto writeAll = [](IniFile &ini) {
        ini.WriteInteger(QStringLiteral("System"), QStringLiteral("plan"), 4);
        for (int i = 0; i < 50; ++i)
            ini.WriteString(QStringLiteral("LANIPS"), QStringLiteral("IP%1").arg(i), QStringLiteral("10.0.0.%1").arg(i));
        ini.WriteBool(QStringLiteral("Tray"), QStringLiteral("type"), true);
        ini.WriteString(QStringLiteral("ping"), QStringLiteral("URL"), QStringLiteral("other.example"));
    };
    IniFile single(one);
    writeAll(single);
    IniFile grouped(batch);
    grouped.BeginUpdate();
    writeAll(grouped);
    // Has to come before EndUpdate: it shows that the grouped writes have so far stayed in memory.
    EXPECT_EQ(ReadAll(batch), kSample);
    grouped.EndUpdate();
    EXPECT_EQ(ReadAll(batch), ReadAll(one));
}

// Saving through a symbolic link: the file it points to is replaced and keeps its permissions,
// the link stays a link; a dangling link, or one to a file of another user, is refused and
// nothing changes.
TEST(IniFile, SaveThroughLinkReplacesTheOwnTargetOnly)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("real.ini"));
    const QString link = dir.filePath(QStringLiteral("tarnwick.ini"));
    WriteAll(target, "[System]\r\nx=1\r\n");
    // 0640 differs from the usual 0644 and from the 0600 used for token files, so finding it again
    // after the save shows that the mode was carried over.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(target, link));

    IniFile ini(link);
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("System"), QStringLiteral("x"), 0), 1);
    ini.WriteInteger(QStringLiteral("System"), QStringLiteral("x"), 2);
    // A save that renamed its new file onto the path it was given would replace the link itself
    // and leave the target with the old value.
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadAll(target), QByteArray("[System]\r\nx=2\r\n"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The two entries are the target and the link. Hidden files are listed too, because the
    // temporaries of a save have names that begin with a dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2) << "no temporary left";

    // True just when the write throws IniWriteError with the message that names the path as given,
    // so for a link the message must carry the link's path and not its target's.
    const auto refused = [](const QString &path) {
        IniFile refusing(path);
        try {
            refusing.WriteInteger(QStringLiteral("System"), QStringLiteral("x"), 3);
        } catch (const IniWriteError &e) {
            return std::string(e.what()) == "Unable to write to " + path.toStdString();
        }
        return false;
    };
    const QString dangling = dir.filePath(QStringLiteral("dangling.ini"));
    const QString nowhere = dir.filePath(QStringLiteral("nowhere.ini"));
    ASSERT_TRUE(QFile::link(nowhere, dangling));
    EXPECT_TRUE(refused(dangling));
    // Following the dangling link would have created its target, so the target must still be
    // absent.
    EXPECT_FALSE(QFileInfo::exists(nowhere));
    EXPECT_TRUE(QFileInfo(dangling).isSymLink());

    // Skipping leaves the test at this point, so what can be checked without root has to stand
    // above it.
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
    const QString foreign = dir.filePath(QStringLiteral("foreign.ini"));
    const QString foreignLink = dir.filePath(QStringLiteral("foreign-link.ini"));
    WriteAll(foreign, "[System]\nx=1\n");
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::link(foreign, foreignLink));
    EXPECT_TRUE(refused(foreignLink));
    EXPECT_EQ(ReadAll(foreign), QByteArray("[System]\nx=1\n"));

    // Written directly (no link), a file of another user stays theirs.
    IniFile direct(foreign);
    direct.WriteInteger(QStringLiteral("System"), QStringLiteral("x"), 4);
    // A file newly made by root would belong to root, so an owner that is still 65534 shows that
    // the direct save preserved it.
    ASSERT_EQ(::stat(QFile::encodeName(foreign).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadAll(foreign), QByteArray("[System]\nx=4\n"));
}

TEST(IniFile, FirstWriteCreatesTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("new.ini"));
    IniFile ini(path);
    // Reading from a file that does not exist gives the default and must not create the file.
    EXPECT_EQ(ini.ReadString(QStringLiteral("System"), QStringLiteral("x"), QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_FALSE(QFileInfo::exists(path));
    ini.WriteInteger(QStringLiteral("System"), QStringLiteral("x"), -1);
    // A new file has no line ends to follow, and gets plain LF.
    EXPECT_EQ(ReadAll(path), QByteArray("[System]\nx=-1\n"));
    EXPECT_EQ(ini.FileName(), QFileInfo(path).absoluteFilePath());
}

// A file holding a token is readable by its owner only, whatever the umask or the mode the file
// had; one without keeps the usual mode.
TEST(IniFile, AFileHoldingATokenIsTheOwnersOnly)
{
    QTemporaryDir dir;
    // The mode of a new file depends on the umask, so it is fixed here: 0666 without the bits of
    // 022 is 0644. The old mask is put back at the end, since it applies to the whole process and
    // would affect later tests.
    const mode_t old = ::umask(022);
    const auto mode = [](const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        // Drops the file type bits and leaves the permission bits to compare.
        return st.st_mode & 07777;
    };
    const QString path = dir.filePath(QStringLiteral("tarnwick.ini"));
    IniFile ini(path);
    ini.WriteString(QStringLiteral("System"), QStringLiteral("lastshut"), QStringLiteral("46000"));
    EXPECT_EQ(mode(path), 0644u);
    ini.WriteString(QStringLiteral("Source"), QStringLiteral("token"), QStringLiteral("s3cret"));
    EXPECT_EQ(mode(path), 0600u);
    // This write does not touch the token, yet the file still holds it. The mode therefore has to
    // follow the whole contents and not the key being written, or it would fall back to 0644 here.
    ini.WriteString(QStringLiteral("System"), QStringLiteral("lastshut"), QStringLiteral("46001"));
    EXPECT_EQ(mode(path), 0600u);
    const QString service = dir.filePath(QStringLiteral("service.ini"));
    IniFile fresh(service);
    // Here the token is the first thing written, in another section and with a capital letter, and
    // the file must be private from this first save.
    fresh.WriteString(QStringLiteral("Service"), QStringLiteral("Token"), QStringLiteral("x"));
    EXPECT_EQ(mode(service), 0600u);
    ::umask(old);
}

// Paths that refuse a write even to root, who ignores permission bits.
TEST(IniFile, RefusedWriteNamesTheFullPath)
{
    QTemporaryDir dir;
    WriteAll(dir.filePath(QStringLiteral("plainfile")), "x");
    QDir(dir.path()).mkdir(QStringLiteral("adir.ini"));
    const QString cases[] = {
        dir.filePath(QStringLiteral("plainfile/tarnwick.ini")), // parent is a regular file
        dir.filePath(QStringLiteral("adir.ini")),               // the file is a directory
        dir.filePath(QStringLiteral("missing/tarnwick.ini")),   // parent does not exist
    };
    for (const QString &path : cases) {
        IniFile ini(path);
        try {
            ini.WriteString(QStringLiteral("System"), QStringLiteral("x"), QStringLiteral("1"));
            // Records the failure without leaving the test, so the remaining paths are still
            // tried.
            ADD_FAILURE() << "no error for " << path.toStdString();
        } catch (const IniWriteError &e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path.toStdString());
            EXPECT_EQ(e.Path, path);
        }
    }
}

TEST(IniFile, ReadOnlyDirectoryRefusesTheWrite)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tarnwick.ini"));
    WriteAll(path, "[System]\nx=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0555), 0);
    // Asks the system whether the directory can still be written to, since permission bits do not
    // bind root. If it can, the mode is restored before skipping so that the temporary directory
    // can be removed.
    const bool writable = ::access(QFile::encodeName(dir.path()).constData(), W_OK) == 0;
    if (writable) {
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        GTEST_SKIP() << "running with rights that ignore a read-only directory (root); "
                        "the refusal itself is covered by RefusedWriteNamesTheFullPath";
    }
    IniFile ini(path);
    // The file's own mode would allow writing, so the refusal comes from the directory, in which
    // the save has to make its new file.
    EXPECT_THROW(ini.WriteInteger(QStringLiteral("System"), QStringLiteral("x"), 2), IniWriteError);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    EXPECT_EQ(ReadAll(path), QByteArray("[System]\nx=1\n")); // the old file is untouched
}

// A file that is there but cannot be read must not be replaced by the few keys written after.
// Root reads everything, so the check runs in a child that drops to an unprivileged user.
TEST(IniFile, UnreadableFileRefusesWritesAndIsKept)
{
    // Dropping root cannot be undone in the same process, so it happens in a child. The child
    // leaves through _exit, which skips the exit handlers and destructors it inherited from the
    // test program.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters. The directory is made after the change of user so that the child owns it.
        char dirTemplate[] = "/tmp/ini_unreadable_XXXXXX";
        if (!::mkdtemp(dirTemplate)) ::_exit(77);
        const QString path = QString::fromLatin1(dirTemplate) + QStringLiteral("/tarnwick.ini");
        const QByteArray original = "[System]\nfaprecharge=8192\n";
        // Becomes the child's exit status: 0 is success, 77 means the conditions could not be set
        // up, and 1 to 3 are failures explained in the parent's message. The steps below run just
        // while it is 0.
        int code = 0;
        {
            // The enclosing block closes the file, and so flushes it, before its mode is changed
            // and it is opened again.
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(original) != original.size()) code = 77;
        }
        // Write permission without read permission is the case that matters: a save that ignored
        // the failed read could still succeed and leave nothing but the new key.
        if (code == 0) ::chmod(QFile::encodeName(path).constData(), 0200);
        if (code == 0 && ::access(QFile::encodeName(path).constData(), R_OK) == 0) code = 77;
        if (code == 0) {
            IniFile ini(path);
            try {
                ini.WriteString(QStringLiteral("System"), QStringLiteral("lastshut"), QStringLiteral("1"));
                code = 1; // accepted: the old contents are gone
            } catch (const IniWriteError &e) {
                if (std::string(e.what()) != "Unable to write to " + path.toStdString()) code = 2;
            }
            ::chmod(QFile::encodeName(path).constData(), 0600);
            // Can be read again because the mode was restored just before.
            if (code == 0 && ReadAll(path) != original) code = 3;
        }
        // Must be done by hand, since _exit runs no cleanup.
        QDir(QString::fromLatin1(dirTemplate)).removeRecursively();
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed has no exit status to read, so this has to hold before the status is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no unprivileged user to make an unreadable file with";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write accepted, 2: wrong message, 3: file changed";
}

// A child saves the file over and over and is killed at an arbitrary point of a save; the file
// must always be one whole version: every key, every value complete, the same size.
TEST(IniFile, KilledWriterNeverLeavesATornFile)
{
    // 200 values of 500 characters make a file of more than 100,000 bytes, which gives the kill
    // more time to land inside a save.
    constexpr int kKeys = 200;
    constexpr int kValueLength = 500;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tarnwick.ini"));
    {
        IniFile seed(path);
        for (int k = 0; k < kKeys; ++k)
            seed.SetString(QStringLiteral("Data"), QStringLiteral("k%1").arg(k), QString(kValueLength, QLatin1Char('a')));
        // Stands last in the file, so a file cut short would lack it.
        seed.SetString(QStringLiteral("Data"), QStringLiteral("end"), QStringLiteral("1"));
        seed.Save();
    }
    // Later writes replace values by others of the same length, so the size must stay exactly this
    // through the rounds.
    const qint64 size = QFileInfo(path).size();

    for (int round = 0; round < 12; ++round) {
        // Carries one byte from the child for each finished save, which lets the parent count
        // saves instead of relying on sleeps.
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            try {
                IniFile ini(path);
                // Has no end condition: the child stops through the kill or an error. A value is
                // one letter repeated, which changes with the save and the round; in round 3 the
                // first save writes 'd' into k0. Parts of two versions within a value would show
                // as mixed letters.
                for (unsigned i = 0;; ++i) {
                    ini.WriteString(QStringLiteral("Data"), QStringLiteral("k%1").arg(i % kKeys),
                                    QString(kValueLength, QLatin1Char(char('a' + (i + round) % 26))));
                    const char done = 1;
                    // Sent after WriteString has returned, so a byte stands for a completed save.
                    if (::write(pipefd[1], &done, 1) != 1) ::_exit(2);
                }
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(pipefd[1]);
        // Let the child finish a varying number of saves, then kill it during the next one.
        const int saves = 1 + (round * 7) % 13;
        for (int n = 0; n < saves; ++n) {
            char c;
            // Blocks until the next save is done. Because the parent closed its own writing end, a
            // child that has exited makes this read return 0 and fail here instead of hanging.
            ASSERT_EQ(::read(pipefd[0], &c, 1), 1) << "the writer stopped";
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(pipefd[0]);
        // Confirms that the signal ended the child; an error in its own saves would show as a
        // normal exit.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

        ASSERT_EQ(QFileInfo(path).size(), size) << "round " << round;
        // The file is not reset between rounds, so the next child starts from what this kill left
        // behind.
        const IniFile ini(path);
        for (int k = 0; k < kKeys; ++k) {
            const QString v = ini.ReadString(QStringLiteral("Data"), QStringLiteral("k%1").arg(k), QString());
            ASSERT_EQ(v.size(), kValueLength) << "round " << round << " key " << k;
            // The length was asserted just before, so front() has a character to return. Each
            // character must equal it, which rules out a value put together from two saves.
            ASSERT_EQ(v.count(v.front()), kValueLength) << "round " << round << " key " << k;
        }
        ASSERT_EQ(ini.ReadInteger(QStringLiteral("Data"), QStringLiteral("end"), 0), 1);
    }
}

TEST(IniFile, StaleTemporariesOfKilledSavesAreRemovedAndFreshOnesKept)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tarnwick.ini"));
    WriteAll(path, "[System]\nplan=1\n");
    // Makes a leftover file of a chosen age. The time is set after the contents are written,
    // because writing would move it back to the present, and the file is reopened without
    // truncation because setFileTime needs it open.
    const auto make = [&](const QString &name, int ageSeconds) {
        const QString p = dir.filePath(name);
        WriteAll(p, "partial");
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    };
    make(QStringLiteral(".tarnwick.ini.a1B2c3"), 3600); // left by a killed save
    make(QStringLiteral(".tarnwick.ini.Zz9yY8"), 0);    // a save in progress in another process
    make(QStringLiteral(".tarnwick.ini.keep"), 3600);   // not a name the save makes
    make(QStringLiteral(".plans.ini.a1B2c3"), 3600);    // another file's
    // Returns the number of files removed, here one of four. To be removed, a file must carry this
    // INI file's name, end in a suffix like those a save makes, six characters and not the four of
    // "keep", and be old enough: one hour is, the present moment is not.
    EXPECT_EQ(IniFile::RemoveStaleTemporaries(path), 1);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral(".tarnwick.ini.a1B2c3"))));
    // The INI file itself is checked along with the three spared temporaries, since the cleanup is
    // given its path.
    for (const char *kept : {".tarnwick.ini.Zz9yY8", ".tarnwick.ini.keep", ".plans.ini.a1B2c3", "tarnwick.ini"})
        EXPECT_TRUE(QFileInfo::exists(dir.filePath(QString::fromLatin1(kept)))) << kept;
}

} // namespace
