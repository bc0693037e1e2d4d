// The installer check: minisign signatures of both kinds against the publisher key, and every way
// a signature can fail to prove the file.
#include "monitor/update/Signature.h"
#include "support/MinisignFixture.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const QByteArray kInstaller = QByteArray("MZ installer image \x00\x01\x02 ", 22).repeated(300);

TEST(Signature, AcceptsBothSignatureKindsOfThePublisherKey)
{
    const MinisignKey key = MakeMinisignKey();
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        const SignatureCheck c = VerifyMinisignData(kInstaller, key.Sign(kInstaller, prehashed), key.PublicKeyLine(), "Update.exe");
        EXPECT_TRUE(c.Valid) << c.Reason.toStdString();
    }
    // A whole .pub file (comment line and all) is taken as well as the bare line.
    const QString pubFile = "untrusted comment: minisign public key\n" + key.PublicKeyLine() + "\n";
    EXPECT_TRUE(VerifyMinisignData(kInstaller, key.Sign(kInstaller), pubFile, "Update.exe").Valid);
}

TEST(Signature, RejectsWhatDoesNotProveTheFile)
{
    const MinisignKey key = MakeMinisignKey();
    const MinisignKey other = MakeMinisignKey();
    const QByteArray good = key.Sign(kInstaller);

    QByteArray tampered = kInstaller;
    tampered[100] = tampered[100] ^ 1;

    // The signature of another key, carrying the publisher's key id.
    MinisignKey impostor = other;
    impostor.KeyId = key.KeyId;

    // The trusted comment changed after signing.
    QByteArray changedComment = good;
    changedComment.replace("timestamp:1700000000", "timestamp:1700000001");

    // The algorithm changed from prehashed to legacy: the signature no longer covers the message.
    QByteArray sigLine = QByteArray::fromBase64(good.split('\n')[1]);
    sigLine[1] = 'd';
    QByteArray legacyClaim = good;
    legacyClaim.replace(good.split('\n')[1], sigLine.toBase64());

    const struct {
        const char *name;
        QByteArray data;
        QByteArray signature;
        QString key;
    } cases[] = {
        {"file changed", tampered, good, key.PublicKeyLine()},
        {"signed by another key", kInstaller, other.Sign(kInstaller), key.PublicKeyLine()},
        {"another key under the publisher's key id", kInstaller, impostor.Sign(kInstaller), key.PublicKeyLine()},
        {"trusted comment changed", kInstaller, changedComment, key.PublicKeyLine()},
        {"algorithm byte changed", kInstaller, legacyClaim, key.PublicKeyLine()},
        {"no signature", kInstaller, QByteArray(), key.PublicKeyLine()},
        {"an error page instead of a signature", kInstaller, "<html><body>Not found</body></html>\r\n", key.PublicKeyLine()},
        {"signature truncated", kInstaller, good.left(good.size() - 20), key.PublicKeyLine()},
        {"no publisher key in the build", kInstaller, good, QString()},
        {"publisher key malformed", kInstaller, good, key.PublicKeyLine().left(20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck r = VerifyMinisignData(c.data, c.signature, c.key, "Update.exe");
        EXPECT_FALSE(r.Valid);
        EXPECT_FALSE(r.Reason.isEmpty());
    }
}

TEST(Signature, ChecksAFileOnDisk)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("Update.exe");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kInstaller);
    f.close();
    const MinisignKey key = MakeMinisignKey();
    EXPECT_TRUE(VerifyMinisignFile(path, key.Sign(kInstaller), key.PublicKeyLine(), "Update.exe").Valid);
    EXPECT_FALSE(VerifyMinisignFile(dir.filePath("missing.exe"), key.Sign(kInstaller), key.PublicKeyLine(), "Update.exe").Valid);
}

// A valid signature of the publisher counts only for the file its trusted comment names: an older
// installer, or another signed file of the same publisher, must not pass for the one offered.
TEST(Signature, TrustedCommentMustNameTheFileFetched)
{
    const MinisignKey key = MakeMinisignKey();
    const struct {
        const char *name;
        QByteArray comment;
        QString fetched;
        bool valid;
    } cases[] = {
        {"minisign's comment naming the file", "timestamp:1700000000\tfile:Update.exe\thashed", "Update.exe", true},
        {"without the hashed field", "timestamp:1700000000\tfile:tarnwick-1.2.exe", "tarnwick-1.2.exe", true},
        {"another file of the publisher", "timestamp:1700000000\tfile:other-tool.exe\thashed", "Update.exe", false},
        {"an older installer", "timestamp:1600000000\tfile:tarnwick-1.1.exe\thashed", "tarnwick-1.2.exe", false},
        {"name differs in case", "timestamp:1700000000\tfile:update.exe\thashed", "Update.exe", false},
        {"name only as a prefix", "timestamp:1700000000\tfile:Update.exe.old\thashed", "Update.exe", false},
        {"no file field", "Tarnwick 1.2 installer", "Update.exe", false},
        {"file field but nothing fetched by name", "timestamp:1700000000\tfile:", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck r = VerifyMinisignData(kInstaller, key.Sign(kInstaller, true, c.comment), key.PublicKeyLine(), c.fetched);
        EXPECT_EQ(r.Valid, c.valid) << r.Reason.toStdString();
    }
}

// The format as the minisign tool itself writes it, when the tool is at hand.
TEST(Signature, AcceptsASignatureMadeByTheMinisignTool)
{
    const QString tool = QStandardPaths::findExecutable("minisign");
    if (tool.isEmpty()) GTEST_SKIP() << "minisign is not installed";
    QTemporaryDir dir;
    const QString pub = dir.filePath("key.pub"), sec = dir.filePath("key.sec"), file = dir.filePath("Update.exe");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kInstaller);
    f.close();
    auto run = [&](const QStringList &args) {
        QProcess p;
        p.start(tool, args);
        p.closeWriteChannel();
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    ASSERT_TRUE(run({"-G", "-W", "-p", pub, "-s", sec}));
    // The tool's own trusted comment names the file; one of the publisher's own wording does not.
    auto sign = [&](const QStringList &extra) {
        QFile::remove(file + ".minisig");
        if (!run(QStringList{"-S", "-s", sec, "-m", file} + extra)) return QByteArray();
        QFile sigFile(file + ".minisig");
        return sigFile.open(QIODevice::ReadOnly) ? sigFile.readAll() : QByteArray();
    };
    QFile pubFile(pub);
    ASSERT_TRUE(pubFile.open(QIODevice::ReadOnly));
    const QString key = QString::fromLatin1(pubFile.readAll());
    const QByteArray sig = sign({});
    ASSERT_FALSE(sig.isEmpty());
    const SignatureCheck c = VerifyMinisignFile(file, sig, key, "Update.exe");
    EXPECT_TRUE(c.Valid) << c.Reason.toStdString();
    EXPECT_FALSE(VerifyMinisignData(kInstaller + "x", sig, key, "Update.exe").Valid);
    const QByteArray custom = sign({"-t", "Tarnwick test installer"});
    ASSERT_FALSE(custom.isEmpty());
    EXPECT_FALSE(VerifyMinisignFile(file, custom, key, "Update.exe").Valid);
}

} // namespace
