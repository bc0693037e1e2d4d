// The headless program end to end: a capture written here is replayed on its own clock, and the
// figures, the saved level and the exit codes are what a user of the terminal mode relies on.
#include "monitor/accounting/FapTick.h"
#include "monitor/app/CommandLine.h"
#include "monitor/app/Headless.h"
#include "monitor/capture/Replay.h"
#include "monitor/core/Core.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Settings.h"

#include <gtest/gtest.h>

#include "support/ReplayCapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QDateTime>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <pcap/pcap.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

constexpr long kT0 = 1765800000; // the first frame's stamp in every capture written here

using test::Frame;

void WriteCapture(const QString &path, const std::vector<Frame> &frames)
{
    test::WriteCapture(path, frames, kT0);
}

struct RunResult {
    int exitCode;
    QString out, err;
};

RunResult Tarnwick(const QStringList &args, const QString &program = QStringLiteral(TARNWICK_BIN_DIR "/tarnwick"))
{
    QProcess p;
    p.start(program, QStringList{"--headless"} + args);
    p.waitForFinished(60000);
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput()), QString::fromLocal8Bit(p.readAllStandardError())};
}

class Headless : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "headless_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    QTemporaryDir dir;
    QString File(const QString &name) const { return dir.filePath(name); }
    void WriteSettings(const QByteArray &text, const QString &path = QString())
    {
        QFile f(path.isEmpty() ? File("tarnwick.ini") : path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
};

TEST_F(Headless, FastReplayTicksOnTheCaptureClockAndSavesTheLevel)
{
    // Tick k sees the frames stamped before t0 + k; a frame stamped exactly at t0 + 1 is tick 2's.
    WriteCapture(File("c.pcap"), {{0.0, 1000, true}, {0.5, 1000, true}, {0.7, 60, false}, {1.0, 500, true}, {2.5, 100, true}});
    WriteSettings("[System]\nfaprecharge=100\nuse192=1\nlastshut=-1\n");
    const RunResult r = Tarnwick({"--settings", dir.path(), "--replay", File("c.pcap"), "--fast"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.trimmed().split('\n');
    EXPECT_EQ(lines.filter(QRegularExpression("^tick \\d+ ")).size(), 4);
    EXPECT_TRUE(r.out.contains("Tarnwick can not determine the time it was last used")); // no lastshut

    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    // tick 1: 2000 in, 100 recharged; tick 2: +500 -100; tick 3: +100, -100.
    EXPECT_EQ(summary["bucket_fill_bytes"].toInt(), 2300);
    EXPECT_EQ(summary["downloaded_bytes_total"].toDouble(), 2600);
    EXPECT_EQ(summary["uploaded_bytes_total"].toDouble(), 60);
    EXPECT_EQ(summary["packets_received"].toDouble(), 4);
    EXPECT_EQ(summary["packets_sent"].toDouble(), 1);
    EXPECT_EQ(summary["ticks"].toDouble(), 4);
    EXPECT_FALSE(summary["cut_off"].toBool());

    QFile ini(File("tarnwick.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(ini.readAll());
    EXPECT_TRUE(text.contains("fapbytes=2300")) << text.toStdString();
    EXPECT_FALSE(text.contains("lastshut=-1")) << text.toStdString();

    // The same replay again starts from the saved level, credited for the moments in between.
    const RunResult again = Tarnwick({"--settings", dir.path(), "--replay", File("c.pcap"), "--fast", "--ticks", "1"});
    ASSERT_EQ(again.exitCode, 0);
    EXPECT_FALSE(again.out.contains("can not determine"));
    const QJsonObject first = QJsonDocument::fromJson(again.out.trimmed().split('\n').last().toUtf8()).object();
    EXPECT_EQ(first["ticks"].toDouble(), 1);
    EXPECT_LE(first["bucket_fill_bytes"].toInt(), 2300);
}

TEST_F(Headless, RefusesWhatItCannotRunWithOneClearMessage)
{
    struct Case {
        QStringList args;
        const char *message;
    };
    QFile junk(File("junk.pcap"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a capture");
    junk.close();
    const Case cases[] = {
        {{"--bogus"}, "unknown argument"},
        {{"--ticks", "0"}, "--ticks"},
        {{"--replay"}, "needs a value"},
        {{"--fast"}, "--fast"},
        {{"--replay", File("missing.pcap"), "--fast"}, "missing.pcap"},
        {{"--settings", File("no-such-dir"), "--ticks", "1"}, "no-such-dir"},
        {{"--settings", dir.path(), "--replay", File("junk.pcap"), "--fast"}, "junk.pcap"},
        // Paced: the capture thread's report must not be lost when the run ends first.
        {{"--settings", dir.path(), "--replay", File("junk.pcap")}, "junk.pcap"},
        {{"--settings", dir.path(), "--replay", File("junk.pcap")}, "junk.pcap"},
        {{"--settings", dir.path(), "--replay", File("junk.pcap")}, "junk.pcap"},
        // A paced replay of a file that breaks off midway ends like a fast one.
        {{"--settings", dir.path(), "--replay", File("cut.pcap")}, "cut.pcap"},
        {{"--settings", dir.path(), "--replay", File("cut.pcap"), "--fast"}, "cut.pcap"},
    };
    WriteCapture(File("whole.pcap"), {{0.0, 1000, true}, {0.3, 1000, true}, {0.6, 1000, true}});
    QFile whole(File("whole.pcap")), cut(File("cut.pcap"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly) && cut.open(QIODevice::WriteOnly));
    cut.write(whole.readAll().chopped(10)); // the last frame's bytes stop short
    cut.close();
    for (const Case &c : cases) {
        const RunResult r = Tarnwick(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
    }
}


// The runner in this process, with a listener on its bus as the service or the history would have.
struct InProcessRun {
    int exitCode = -1;
    std::vector<tarnwick::TickResult> published;
    std::vector<QByteArray> settingsAtTick; // the settings file as each tick found it on disk
};

InProcessRun RunInProcess(const QString &settingsDir, const QStringList &args)
{
    QString error;
    const auto options = tarnwick::ParseCommandLine(QStringList{"tarnwick", "--headless", "--settings", settingsDir} + args, error);
    EXPECT_TRUE(options) << error.toStdString();
    InProcessRun run;
    if (!options) return run;
    tarnwick::SetSettingsDirectory(options->SettingsDir);
    tarnwick::HeadlessRunner runner(*QCoreApplication::instance(), *options);
    QObject::connect(&runner.Bus(), &tarnwick::TickBus::Ticked, [&](const tarnwick::TickResult &r) {
        run.published.push_back(r);
        QFile ini(settingsDir + "/tarnwick.ini");
        run.settingsAtTick.push_back(ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray());
    });
    run.exitCode = runner.Run();
    return run;
}

TEST_F(Headless, SavesTheLevelEveryTenSecondsOfTheCaptureClock)
{
    // Traffic every second for 25 s: the level on disk follows the run, not only its end.
    std::vector<Frame> frames;
    for (int i = 0; i < 25; ++i) frames.push_back({double(i), 1000, true});
    WriteCapture(File("c.pcap"), frames);
    WriteSettings("[System]\nfaprecharge=100\nuse192=1\nlastshut=-1\n");
    const InProcessRun run = RunInProcess(dir.path(), {"--replay", File("c.pcap"), "--fast"});
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_GE(run.published.size(), 22u);
    const QRegularExpression fapbytes("fapbytes=(\\d+)");
    // Tick k sees the file as the ticks before it left it: saved after tick 10 and tick 20.
    for (const std::size_t k : {1u, 5u, 10u}) EXPECT_FALSE(run.settingsAtTick[k].contains("fapbytes")) << k;
    for (const std::size_t saved : {10u, 20u}) {
        const auto m = fapbytes.match(QString::fromUtf8(run.settingsAtTick[saved + 1]));
        ASSERT_TRUE(m.hasMatch()) << saved;
        EXPECT_EQ(m.captured(1).toInt(), run.published[saved].FapBytes) << saved;
        EXPECT_NE(run.published[saved].FapBytes, run.published[saved + 1].FapBytes); // a save, not the last one
        EXPECT_FALSE(run.settingsAtTick[saved + 1].contains("lastshut=-1")) << saved;
    }
}

// What the model shows when every second is ticked, on the same clock as the runner.
std::map<double, tarnwick::TickResult> TickEverySecond(const QString &settingsDir, const QString &capture)
{
    tarnwick::SetSettingsDirectory(settingsDir);
    tarnwick::MonitorState state;
    tarnwick::OptionsView view;
    tarnwick::LoadSettings(state, view, tarnwick::NowDateTimeValue());
    std::map<double, tarnwick::TickResult> byTime;
    const auto outcome = tarnwick::ReplayOnCaptureClock(capture, state, [&](int, double unixSeconds) {
        const double now = tarnwick::ToDateTimeValue(QDateTime::fromMSecsSinceEpoch(qint64(unixSeconds * 1000.0)));
        byTime[now] = tarnwick::FapTick(state, now);
        return true;
    });
    EXPECT_TRUE(outcome.Ok);
    return byTime;
}

double LocalDateTime(long unixSeconds)
{
    return tarnwick::ToDateTimeValue(QDateTime::fromSecsSinceEpoch(unixSeconds));
}

TEST_F(Headless, QuietSecondsArePassedOverWithTheSameFiguresAsTickingEach)
{
    struct Case {
        const char *name;
        QByteArray settings;
    };
    // The off-peak window opens and closes inside the silence, and its larger limit lets the
    // clamped bucket show whether each change of limit was ticked at its own second.
    const QByteArray offPeak = "useop=1\nfapmaxonp=1800\nfapmaxoffp=3000\nopst=" +
                               QByteArray::number(LocalDateTime(kT0 + 150), 'g', 17) + "\nopet=" +
                               QByteArray::number(LocalDateTime(kT0 + 230), 'g', 17) + "\n";
    const Case cases[] = {
        {"plain", "[System]\nfaprecharge=100\nuse192=1\nlastshut=-1\n"},
        {"off-peak inside the gap", "[System]\nfaprecharge=20\nuse192=1\nlastshut=-1\n" + offPeak},
        {"nothing recharges", "[System]\nfaprecharge=0\nuse192=1\nlastshut=-1\nfapbytes=900\n"},
    };
    WriteCapture(File("gap.pcap"), {{0.0, 1500, true}, {0.5, 1500, true}, {1.2, 80, false}, {400.5, 700, true}, {401.0, 900, true},
                                   {700.5, 300, true}, {1000.0, 100, true}}); // a lone frame at rest, then silence
    for (const Case &c : cases) {
        WriteSettings(c.settings);
        const auto reference = TickEverySecond(dir.path(), File("gap.pcap"));
        WriteSettings(c.settings);
        const InProcessRun run = RunInProcess(dir.path(), {"--replay", File("gap.pcap"), "--fast"});
        ASSERT_EQ(run.exitCode, 0) << c.name;
        EXPECT_LT(run.published.size(), reference.size() / 2) << c.name << ": the silence was ticked through";
        for (const tarnwick::TickResult &r : run.published) {
            const auto ref = reference.find(r.Now);
            ASSERT_NE(ref, reference.end()) << c.name;
            const tarnwick::TickResult &e = ref->second;
            EXPECT_EQ(r.FapBytes, e.FapBytes) << c.name;
            EXPECT_EQ(r.FapMax, e.FapMax) << c.name;
            EXPECT_EQ(r.CutOff, e.CutOff) << c.name;
            EXPECT_EQ(r.OffPeak, e.OffPeak) << c.name;
            EXPECT_EQ(r.Rates.DownRateSmoothed, e.Rates.DownRateSmoothed) << c.name;
            EXPECT_EQ(r.Rates.DownSpeedAvg, e.Rates.DownSpeedAvg) << c.name;
            EXPECT_EQ(r.Rates.DownSpeedInstant, e.Rates.DownSpeedInstant) << c.name;
            EXPECT_EQ(r.Rates.UpSpeedInstant, e.Rates.UpSpeedInstant) << c.name;
            EXPECT_EQ(r.TimeToCutOffSeconds, e.TimeToCutOffSeconds) << c.name;
            EXPECT_EQ(r.Totals.TotalDown, e.Totals.TotalDown) << c.name;
        }
        // Every change of the limit in force is a tick of its own, never passed over.
        for (auto it = std::next(reference.begin()); it != reference.end(); ++it) {
            if (it->second.OffPeak == std::prev(it)->second.OffPeak) continue;
            const bool published = std::any_of(run.published.begin(), run.published.end(),
                                               [&](const tarnwick::TickResult &r) { return r.Now == it->first; });
            EXPECT_TRUE(published) << c.name << ": a change of limit was passed over";
        }
        // The last tick is always run: the final figures are those of ticking every second.
        ASSERT_FALSE(run.published.empty());
        EXPECT_EQ(run.published.back().Now, reference.rbegin()->first) << c.name;
    }
}

TEST_F(Headless, AYearOfSilenceIsOneStep)
{
    WriteCapture(File("year.pcap"), {{0.0, 1500, true}, {365.0 * 86400, 1500, true}});
    WriteSettings("[System]\nfaprecharge=100\nuse192=1\nlastshut=-1\n");
    const RunResult r = Tarnwick({"--settings", dir.path(), "--replay", File("year.pcap"), "--fast"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList lines = r.out.trimmed().split('\n');
    EXPECT_LT(lines.size(), 200);
    const auto jump = QRegularExpression("^ticks (\\d+) to (\\d+): nothing changes, (\\d+) ticks passed over$",
                                         QRegularExpression::MultilineOption)
                          .match(r.out);
    ASSERT_TRUE(jump.hasMatch()) << r.out.toStdString();
    EXPECT_EQ(jump.captured(2).toLongLong() - jump.captured(1).toLongLong() + 1, jump.captured(3).toLongLong());
    const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
    EXPECT_EQ(summary["ticks"].toDouble(), 365.0 * 86400 + 2); // tick 0 to the one after the last frame
    EXPECT_EQ(summary["bucket_fill_bytes"].toInt(), 1400);
}

// The program (its files: tarnwick hands --headless over to tarnwick-monitor and the desktop to
// tarnwick-desktop beside it)
// linked into a folder of its own, where it keeps its settings file when it is given no
// --settings (the folder lies beside the build's program, so a hard link works).
class BesideTheProgram : public Headless {
protected:
    QTemporaryDir home{QStringLiteral(TARNWICK_BIN_DIR "/beside-XXXXXX")};
    QString program;
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        program = home.filePath("tarnwick");
        for (const char *name : {"tarnwick", "tarnwick-monitor", "tarnwick-desktop"}) {
            const QString from = QStringLiteral(TARNWICK_BIN_DIR "/") + QLatin1String(name);
            const QString to = home.filePath(QLatin1String(name));
            if (::link(from.toLocal8Bit().constData(), to.toLocal8Bit().constData()) != 0) {
                ASSERT_TRUE(QFile::copy(from, to));
            }
        }
    }
};

TEST_F(BesideTheProgram, AReplayWithoutSettingsNeverWritesTheRealLevel)
{
    const QByteArray real = "[System]\nfaprecharge=100\nuse192=1\nlastshut=46000.5\nfapbytes=5000\nShowOptions=1\n";
    WriteSettings(real, home.filePath("tarnwick.ini"));
    WriteCapture(File("c.pcap"), {{0.0, 1000, true}, {12.0, 1000, true}, {25.0, 1000, true}});
    auto settingsOnDisk = [&] {
        QFile f(home.filePath("tarnwick.ini"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    const RunResult headless = Tarnwick({"--replay", File("c.pcap"), "--fast"}, program);
    EXPECT_EQ(headless.exitCode, 0) << headless.err.toStdString();
    EXPECT_EQ(headless.err.count("saves nothing"), 1) << headless.err.toStdString();
    EXPECT_EQ(settingsOnDisk(), real);

    // The windowed program, ended from outside while its options dialog is open.
    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", runtime.path()); // its own single-instance socket
    QProcess windowed;
    windowed.setProcessEnvironment(env);
    windowed.setReadChannel(QProcess::StandardError);
    windowed.start(program, {"--replay", File("c.pcap")});
    QByteArray err;
    while (!err.contains("saves nothing") && windowed.waitForReadyRead(30000)) err += windowed.readAllStandardError();
    ASSERT_TRUE(err.contains("saves nothing")) << err.toStdString();
    ::kill(pid_t(windowed.processId()), SIGTERM);
    ASSERT_TRUE(windowed.waitForFinished(30000));
    EXPECT_EQ(windowed.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(settingsOnDisk(), real);
}

TEST_F(BesideTheProgram, WithoutADisplayTheWindowedProgramPointsToTheTerminalMode)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, {"--settings", dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_NE(p.exitCode(), 0);
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("no display")) << err.toStdString();
    EXPECT_TRUE(err.contains("tarnwick --headless")) << err.toStdString();
    EXPECT_FALSE(QFile::exists(File("tarnwick.ini"))); // nothing was started, nothing saved
}

// The desktop runs on in the same process, from the file beside the program; without that file
// the program says which file it could not start, and the terminal mode still works.
TEST_F(BesideTheProgram, TheDesktopIsHandedOverToTheFileBesideTheProgram)
{
    QProcess version;
    version.start(program, {"--version"});
    ASSERT_TRUE(version.waitForFinished(30000));
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(QString::fromLocal8Bit(version.readAllStandardOutput()).trimmed(),
              QStringLiteral("tarnwick " TARNWICK_VERSION));

    ASSERT_TRUE(QFile::remove(home.filePath("tarnwick-desktop")));
    QProcess p;
    p.start(program, {"--settings", dir.path()});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_EQ(err, QStringLiteral("tarnwick: cannot start the desktop program %1: No such file or directory\n"
                                  "tarnwick: the desktop program comes with the package tarnwick-desktop; "
                                  "--headless runs the monitor in this terminal\n")
                       .arg(home.filePath("tarnwick-desktop")));
    WriteCapture(File("c.pcap"), {{0.0, 1000, true}});
    const RunResult headless = Tarnwick({"--replay", File("c.pcap"), "--fast", "--settings", dir.path()}, program);
    EXPECT_EQ(headless.exitCode, 0) << headless.err.toStdString();
}

} // namespace
