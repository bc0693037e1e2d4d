// The gateway's unit file: the service manager accepts it, and its sandbox keeps the exposure
// that docs/gateway.md states (below "MEDIUM").
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// The unit as installed, but starting the program just built (verify wants an executable).
QString UnitCopy(const QTemporaryDir &dir)
{
    QFile in(QStringLiteral(TARNWICK_SOURCE_DIR "/packaging/tarnwick.service"));
    if (!in.open(QIODevice::ReadOnly)) return {};
    QByteArray text = in.readAll();
    text.replace("/usr/bin/tarnwick", TARNWICK_BIN_DIR "/tarnwick");
    const QString path = dir.filePath(QStringLiteral("tarnwick.service"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return {};
    out.write(text);
    return path;
}

struct Analysis {
    int code;
    QString out;
};

Analysis Analyze(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("systemd-analyze"), args);
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

class SystemdUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
            GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps.sh --tests)";
        if (!QFileInfo(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick")).isExecutable())
            GTEST_SKIP() << "the tarnwick program is not built";
        unit = UnitCopy(dir);
        ASSERT_FALSE(unit.isEmpty());
    }
    QTemporaryDir dir;
    QString unit;
};

TEST_F(SystemdUnit, PassesVerify)
{
    // The manual page is installed with the package, not present in a build tree.
    const Analysis r = Analyze({QStringLiteral("verify"), QStringLiteral("--man=no"), unit});
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.trimmed().isEmpty()) << r.out.toStdString();
}

TEST_F(SystemdUnit, IsSandboxedBelowMediumExposure)
{
    const Analysis r = Analyze({QStringLiteral("security"), QStringLiteral("--offline=true"), unit});
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Overall exposure level for \\S+: (\\d+\\.\\d)")).match(r.out);
    ASSERT_TRUE(m.hasMatch()) << r.out.toStdString();
    EXPECT_LT(m.captured(1).toDouble(), 5.0) << r.out.toStdString();
}

} // namespace
