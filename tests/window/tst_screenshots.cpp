// Renders the monitor window as a user sees it (normal, throttled, cut off, details hidden), the
// About box and the tray pictures enlarged. With TARNWICK_SCREENSHOT_DIR set the pictures are
// written there (docs/screenshots); otherwise into a temporary folder, as a check that every
// state renders.
#include "monitor/window/AboutBox.h"
#include "monitor/window/TrayPicture.h"
#include "support/TickLevels.h"
#include "monitor/window/TrendIcons.h"
#include "support/WindowFixture.h"

#include <QDir>
#include <QPainter>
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
    f.state.Totals.TotalDown = longRun ? 9876543210LL : 187654321;
    f.state.Totals.TotalUp = longRun ? 1234567890LL : 12345678;
    f.state.Totals.PacketsReceived = longRun ? 8765432109LL : 151234;
    f.state.Totals.PacketsSent = longRun ? 1234567890LL : 98765;
    f.state.Totals.AvgPacketSize = longRun ? 63972.4f : 1021.6f;
    for (int i = 0; i < 60; ++i) {
        const auto down = static_cast<std::int32_t>(60000 + 45000 * std::sin(i / 6.0) + (i % 7) * 3000);
        const auto up = static_cast<std::int32_t>(2500 + 1500 * std::cos(i / 4.0));
        f.Traffic(down, up, down / 1400 + up / 80);
        {
            std::lock_guard<std::mutex> lock(f.state.CounterLock);
            f.state.FapBytes = fapBytes + f.state.FapRecharge;
        }
        f.Tick();
    }
    f.gui->findChild<QLabel *>("Label27")->setText(QStringLiteral("612"));
}

// Pictures side by side on the window's blue, each enlarged without smoothing.
QImage Enlarged(const QList<QImage> &pictures, int scale)
{
    const int gap = 8, side = pictures.first().width() * scale;
    QImage strip(gap + pictures.size() * (side + gap), side + 2 * gap, QImage::Format_RGB32);
    strip.fill(QColor(0, 64, 128));
    QPainter p(&strip);
    for (int i = 0; i < pictures.size(); ++i)
        p.drawImage(QRect(gap + i * (side + gap), gap, side, side), pictures[i]);
    return strip;
}

} // namespace

class TestScreenshots : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void monitor_data();
    void monitor();
    void aboutBox();
    void trayPictures();
    void trendSigns();

private:
    void Save(const QImage &image, const QString &name);
    QTemporaryDir temp;
    QString folder;
};

void TestScreenshots::initTestCase()
{
    folder = qEnvironmentVariable("TARNWICK_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = temp.path();
    QVERIFY(QDir().mkpath(folder));
}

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
    f.gui->Timer1->stop();
    f.gui->ApplyAutoAxis(false);
    f.gui->SetStatusText(QStringLiteral("You have the latest version of Tarnwick"));
    f.gui->show();
    if (!details) f.gui->SpeedButton2Click();
    Replay(f, fapBytes, longRun);
    const QImage shot = f.gui->grab().toImage();
    QCOMPARE(shot.size(), QSize(465, f.gui->WindowHeight(details)));
    Save(shot, file);
}

void TestScreenshots::aboutBox()
{
    WindowFixture f;
    f.gui->About1Click();
    const QImage shot = f.gui->AboutBox->grab().toImage();
    QCOMPARE(shot.size(), QSize(353, 385));
    Save(shot, QStringLiteral("monitor-about.png"));
}

void TestScreenshots::trayPictures()
{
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
    for (const QImage &sign : signs) QCOMPARE(sign.size(), QSize(32, 32));
    Save(Enlarged(signs, 4), QStringLiteral("monitor-trend-signs.png"));
}

QTEST_MAIN(TestScreenshots)
#include "tst_screenshots.moc"
