// Renders the monitor window as a user sees it (normal, throttled, cut off, details hidden), the
// About box, the tray pictures enlarged, and the History window's Devices tab. With TARNWICK_SCREENSHOT_DIR set the pictures are
// written there (docs/screenshots); otherwise into a temporary folder, as a check that every
// state renders.
#include "monitor/core/Core.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/window/AboutBox.h"
#include "monitor/window/DevicesTab.h"
#include "monitor/window/HistoryWindow.h"
#include "support/DeviceHistory.h"
#include "monitor/window/TrayPicture.h"
#include "support/TickLevels.h"
#include "monitor/window/TrendIcons.h"
#include "support/WindowFixture.h"

#include <QDir>
#include <QPainter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cmath>

using namespace tarnwick;
using tarnwick::test::Level;
using tarnwick::test::WindowFixture;

namespace {

// A minute of satellite-like traffic, so that the chart and the speeds have something to show;
// or the counters of a long run on a fast adapter, with ten-digit figures.
void Replay(WindowFixture &f, std::int32_t fapBytes, bool longRun = false)
{
    // The long-run figures lie above 4294967295 for the bytes received and the packets received,
    // so they would not fit into 32 bits.
    f.state.Totals.TotalDown = longRun ? 9876543210LL : 187654321;
    f.state.Totals.TotalUp = longRun ? 1234567890LL : 12345678;
    f.state.Totals.PacketsReceived = longRun ? 8765432109LL : 151234;
    f.state.Totals.PacketsSent = longRun ? 1234567890LL : 98765;
    f.state.Totals.AvgPacketSize = longRun ? 63972.4f : 1021.6f;
    for (int i = 0; i < 60; ++i) {
        // The figures stay positive: down runs between 15000 and 123000, up between 1000 and 4000.
        // The first pass gives 60000 down, 4000 up and 60000 / 1400 + 4000 / 80 = 42 + 50 = 92
        // packets.
        const auto down = static_cast<std::int32_t>(60000 + 45000 * std::sin(i / 6.0) + (i % 7) * 3000);
        const auto up = static_cast<std::int32_t>(2500 + 1500 * std::cos(i / 4.0));
        f.Traffic(down, up, down / 1400 + up / 80);
        {
            // The level is written anew between Traffic and Tick, so that sixty passes of traffic
            // cannot move it away from the one the picture is meant to show; one recharge is added
            // on top. The block lets go of the lock before Tick, since a std::mutex must not be
            // locked twice by one thread.
            std::lock_guard<std::mutex> lock(f.state.CounterLock);
            f.state.FapBytes = fapBytes + f.state.FapRecharge;
        }
        f.Tick();
    }
    // Written after the last tick, so that no tick of the replay can replace it.
    f.gui->findChild<QLabel *>("Label27")->setText(QStringLiteral("612"));
}

// Pictures side by side on the window's blue, each enlarged without smoothing.
QImage Enlarged(const QList<QImage> &pictures, int scale)
{
    // The first picture sets the size for the whole strip, so the list must not be empty and the
    // pictures must be square and equally large. Seven tray pictures of 16 pixels at scale 8 give
    // a side of 128 and a strip of 8 + 7 * 136 = 960 by 144.
    const int gap = 8, side = pictures.first().width() * scale;
    QImage strip(gap + pictures.size() * (side + gap), side + 2 * gap, QImage::Format_RGB32);
    strip.fill(QColor(0, 64, 128));
    QPainter p(&strip);
    for (int i = 0; i < pictures.size(); ++i)
        p.drawImage(QRect(gap + i * (side + gap), gap, side, side), pictures[i]);
    return strip;
}

} // namespace

// QtTest runs initTestCase ahead of the tests, so the folder is known before the first Save, and
// runs monitor once for each row of monitor_data.
class TestScreenshots : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void monitor_data();
    void monitor();
    void aboutBox();
    void trayPictures();
    void trendSigns();
    void devicesTab();

private:
    void Save(const QImage &image, const QString &name);
    // Deleted with its contents when the test object goes.
    QTemporaryDir temp;
    QString folder;
};

void TestScreenshots::initTestCase()
{
    folder = qEnvironmentVariable("TARNWICK_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = temp.path();
    // An existing folder is fine for mkpath. A failure here keeps QtTest from running the tests at
    // all.
    QVERIFY(QDir().mkpath(folder));
}

// The suffix of the name selects the image format. A failed QVERIFY leaves only Save, not the
// calling test, but still marks that test as failed.
void TestScreenshots::Save(const QImage &image, const QString &name)
{
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QDir(folder).filePath(name)));
}

void TestScreenshots::monitor_data()
{
    QTest::addColumn<std::int32_t>("fapBytes");
    QTest::addColumn<bool>("details");
    QTest::addColumn<bool>("longRun");
    QTest::addColumn<QString>("file");
    // Three rows share the level 31250000, so their pictures differ only in the details or the
    // size of the counters.
    QTest::newRow("normal") << 31250000 << true << false << "monitor-normal.png";
    QTest::newRow("throttled") << 70500000 << true << false << "monitor-throttled.png";
    QTest::newRow("cut off") << 96000000 << true << false << "monitor-cutoff.png";
    QTest::newRow("details hidden") << 31250000 << false << false << "monitor-details-hidden.png";
    QTest::newRow("long run") << 31250000 << true << true << "monitor-long-run.png";
}

void TestScreenshots::monitor()
{
    QFETCH(std::int32_t, fapBytes);
    QFETCH(bool, details);
    QFETCH(bool, longRun);
    QFETCH(QString, file);
    WindowFixture f;
    // Keeps the timer from firing in between the sixty ticks that Replay makes by hand.
    f.gui->Timer1->stop();
    f.gui->ApplyAutoAxis(false);
    f.gui->SetStatusText(QStringLiteral("You have the latest version of Tarnwick"));
    f.gui->show();
    // The button toggles: the window starts with its details shown, and one click hides them.
    if (!details) f.gui->SpeedButton2Click();
    Replay(f, fapBytes, longRun);
    const QImage shot = f.gui->grab().toImage();
    // grab delivers device pixels, so the comparison expects a scale factor of 1. On a mismatch
    // the test ends before the picture is written.
    QCOMPARE(shot.size(), QSize(465, f.gui->WindowHeight(details)));
    Save(shot, file);
}

void TestScreenshots::aboutBox()
{
    WindowFixture f;
    // The click must return with the box still open, as it is grabbed right after.
    f.gui->About1Click();
    const QImage shot = f.gui->AboutBox->grab().toImage();
    QCOMPARE(shot.size(), QSize(353, 385));
    Save(shot, QStringLiteral("monitor-about.png"));
}

void TestScreenshots::trayPictures()
{
    // Three bars first, then four percentage texts. The 1.0 among the texts shows "100", which is
    // wider than the picture and is cut at both edges.
    const QList<QImage> bars = {
        DrawTrayPicture(Level(0.68, false, false), false),
        DrawTrayPicture(Level(0.27, true, false), false),
        DrawTrayPicture(Level(0.2, true, true), false),
        DrawTrayPicture(Level(0.68, false, false), true),
        DrawTrayPicture(Level(1.0, false, false), true),
        DrawTrayPicture(Level(0.27, true, false), true),
        DrawTrayPicture(Level(0.01, true, true), true),
    };
    Save(Enlarged(bars, 8), QStringLiteral("tray-pictures.png"));
}

void TestScreenshots::trendSigns()
{
    const QList<QImage> signs = {DrawTrendIcon(Trend::Up), DrawTrendIcon(Trend::Down), DrawTrendIcon(Trend::Left)};
    // Enlarged measures only the first sign, so each one is checked here.
    for (const QImage &sign : signs) QCOMPARE(sign.size(), QSize(32, 32));
    Save(Enlarged(signs, 4), QStringLiteral("monitor-trend-signs.png"));
}

void TestScreenshots::devicesTab()
{
    // A household's Saturday: a busy evening of streaming and a game download, and twenty
    // devices of which most only chat with the outside now and then.
    QTemporaryDir dir;
    SetSettingsDirectory(dir.path());
    struct Device {
        const char *Name;
        const char *Address;
        double Share; // of the day's traffic
    };
    const Device devices[] = {
        {"Living room TV", "192.168.1.20", 0.34},   {"Game console", "192.168.1.21", 0.22},
        {"Sam's laptop", "192.168.1.10", 0.12},     {"Office desktop", "192.168.1.11", 0.08},
        {"Alex's phone", "192.168.1.30", 0.05},     {"Tablet", "192.168.1.31", 0.035},
        {"Sam's phone", "192.168.1.32", 0.03},      {"Kitchen speaker", "192.168.1.40", 0.012},
        {"Thermostat", "192.168.1.41", 0.002},      {"Printer", "192.168.1.42", 0.001},
    };
    QStringList names;
    // A fixed date, also handed to the tab as its today, keeps the picture independent of the day
    // of the run.
    const QDate today(2026, 3, 14);
    test::DeviceHistory history(HistoryDatabasePath(dir.path()));
    const double day = 9.3e9; // bytes of the day
    std::vector<test::DeviceUse> uses;
    for (int i = 0; i < 20; ++i) {
        // Two hex digits from i + 1: 01 for the first device, 14 for the twentieth. The live rows
        // below build the same addresses, which ties them to the stored devices.
        const QString mac = QStringLiteral("02:5e:10:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        const bool named = i < int(std::size(devices));
        // The unnamed devices fall from 0.0108 (i = 10) to 0.0027 (i = 19). Together with the
        // named ones, 0.89, the shares come to 0.9575.
        const double share = named ? devices[i].Share : 0.0009 * (22 - i);
        const QString address = named ? QString::fromLatin1(devices[i].Address) : QStringLiteral("192.168.1.%1").arg(100 + i);
        if (named) names << mac + QStringLiteral(" = ") + QString::fromUtf8(devices[i].Name);
        QStringList addresses{address};
        // Two devices get a pair of IPv6 addresses as well; for i = 2 they end in c and 5c.
        if (i == 2 || i == 4) addresses << QStringLiteral("2001:db8:1::%1").arg(i + 10, 0, 16) << QStringLiteral("2001:db8:1::%1").arg(i + 90, 0, 16);
        const auto down = std::int64_t(day * share * 0.93);
        // Device 3, the office desktop, uploads three times the usual part: 156240000 bytes beside
        // 691920000 down.
        uses.push_back({mac, down, std::int64_t(day * share * 0.07 * (i == 3 ? 3 : 1)), addresses});
    }
    test::WriteDevicesIni(dir.path(), names);
    // The day spread over its evening hours, the gateway's own share beside the devices.
    for (int h = 17; h < 23; ++h) {
        // A copy for each hour, so that the division by six does not eat into the day's figures in
        // uses.
        std::vector<test::DeviceUse> hour = uses;
        for (test::DeviceUse &u : hour) {
            u.Down /= 6;
            u.Up /= 6;
        }
        history.Add(today, h, hour, std::int64_t(day * 0.02 / 6), std::int64_t(day * 0.004 / 6));
    }

    THistoryWindow w(HistoryDatabasePath(dir.path()));
    w.resize(980, 600);
    TDevicesTab *tab = w.Devices();
    tab->SetToday(today);
    tab->SetPeriod(TDevicesTab::Period::Today);
    LiveDevices live;
    live.Interval = 5;
    const std::int64_t rates[][2] = {{1887436, 31457}, {603979, 15728}, {48128, 9216}, {2150, 900}, {12288, 2048}};
    for (int i = 0; i < 5; ++i) {
        const QString mac = QStringLiteral("02:5e:10:00:00:%1").arg(i + 1, 2, 16, QLatin1Char('0'));
        live.Devices.push_back({mac, mac, QString::fromUtf8(devices[i].Name), {}, rates[i][0], rates[i][1]});
    }
    live.Devices.push_back({QStringLiteral("unattributed"), QString(), QStringLiteral("unattributed"), {}, 4096, 1024});
    tab->ShowLive(live);
    w.findChild<QTabWidget *>(QStringLiteral("PageControl1"))->setCurrentIndex(1);
    w.Reload();
    w.show();
    // Loading goes on while events are processed. Not loading alone is not enough, because the
    // report is dereferenced next and must exist.
    QVERIFY(QTest::qWaitFor([tab] { return !tab->Loading() && tab->Report(); }, 10000));
    QCOMPARE(int(tab->Report()->Devices.size()), 20);
    tab->findChild<QTableWidget *>(QStringLiteral("DeviceGrid"))->selectRow(2);
    Save(w.grab().toImage(), QStringLiteral("history-devices.png"));
    // Undoes the redirection, as the temporary folder disappears with this test.
    SetSettingsDirectory(QString());
}

QTEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
