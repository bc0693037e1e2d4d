// The history window on small screens: on a 1366x768 screen at scale 1 and on a 1600x1000 screen
// at scale 2 (800x500 in the window's own pixels) it opens inside the screen and can be made small
// enough to leave room for a panel. Each screen is a run of this program on the offscreen platform
// configured with that screen, since the screen and the scale are fixed when the application
// starts.
#include "monitor/core/Core.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryStore.h"
#include "monitor/window/HistoryWindow.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace tarnwick;

namespace {

const char *const kChild = "TARNWICK_HISTORY_FIT_CHILD";
// What a panel or task bar may take from the screen, and a window frame.
const QSize kPanelAndFrame(16, 40 + 40);

// In the child: a day of history, the window as the menu opens it, and the verdict on stdout.
int FitChild()
{
    QTemporaryDir dir;
    SetSettingsDirectory(dir.path()); // a bucket: no settings file
    const QString path = HistoryDatabasePath(dir.path());
    {
        HistoryStore store(path, true);
        std::vector<HistoryRow> minutes;
        const std::int64_t day = QDate(1970, 1, 1).daysTo(QDate(2026, 12, 15)) * 1440;
        for (int m = 0; m < 1440; m += 5) {
            HistoryRow r;
            r.Start = r.Last = day + m;
            r.Down = 123456789;
            r.Up = 1234567;
            r.Bucket = r.Down;
            r.Seconds = 60;
            minutes.push_back(r);
        }
        if (!store.Write(minutes)) return 3;
    }
    THistoryWindow *w = ShowHistoryWindow(nullptr, path);
    if (!QTest::qWaitForWindowExposed(w)) return 4;
    const QRect free = w->screen()->availableGeometry();
    const QRect frame = w->frameGeometry();
    const QSize least = w->minimumSizeHint() + kPanelAndFrame;
    std::printf("screen %dx%d, window %d,%d %dx%d, least %dx%d\n", free.width(), free.height(), frame.x(), frame.y(),
                frame.width(), frame.height(), least.width(), least.height());
    const bool fits = free.contains(frame) && least.width() <= free.width() && least.height() <= free.height();
    std::printf(fits ? "fits\n" : "does not fit\n");
    delete w;
    return fits ? 0 : 1;
}

} // namespace

class TestHistoryFit : public QObject {
    Q_OBJECT
private slots:
    void fitsTheScreen_data();
    void fitsTheScreen();
};

void TestHistoryFit::fitsTheScreen_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("scale");
    QTest::addColumn<QString>("logical");
    QTest::newRow("1366x768 at scale 1") << 1366 << 768 << "1" << "screen 1366x768";
    QTest::newRow("1600x1000 at scale 2") << 1600 << 1000 << "2" << "screen 800x500";
}

void TestHistoryFit::fitsTheScreen()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, scale);
    QFETCH(QString, logical);
    QTemporaryDir dir;
    const QString config = dir.filePath("screen.json");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(R"({"screens": [{"name": "fit", "x": 0, "y": 0, "width": %1, "height": %2, "logicalDpi": 96, "dpr": 1}]})")
                   .arg(width)
                   .arg(height)
                   .toUtf8());
    file.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChild, "1");
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    env.insert("QT_SCALE_FACTOR", scale);
    env.remove("QT_SCREEN_SCALE_FACTORS");
    env.remove("QT_AUTO_SCREEN_SCALE_FACTOR");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    QVERIFY2(out.contains(logical), qPrintable(out)); // the screen is the one asked for
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out));
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kChild)) return FitChild();
    TestHistoryFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historyfit.moc"
