// The terminal mode finds its capture device by the name the options form stored, when the
// devices have changed places since (here: a position that no longer exists).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

TEST(HeadlessAdapter, FoundByNameBeforePosition)
{
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root (or CAP_NET_RAW)";
    static int argc = 1;
    static char name[] = "headless_adapter_test";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    const struct {
        const char *system;
        int exitCode;
    } cases[] = {
        {"adapter=9999\nadaptername=lo\n", 0},
        {"adapter=9999\nadaptername=no-such-device0\n", 1}, // the name is gone: the position counts
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.system);
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("tarnwick.ini")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[System]\nlastshut=46000.5\nuse192=1\n") + tc.system);
        f.close();
        QProcess p;
        p.start(QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"),
                {QStringLiteral("--headless"), QStringLiteral("--settings"), dir.path(), QStringLiteral("--ticks"),
                 QStringLiteral("1")});
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), tc.exitCode) << p.readAllStandardError().toStdString();
    }
}

} // namespace
