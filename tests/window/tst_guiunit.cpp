// The monitor window as a user reads it: what one tick writes into the labels, the bar, the
// trend signs and the chart; the menus, the details toggle and the on-top keeper.
#include "monitor/window/AboutBox.h"
#include "monitor/window/Guiunit.h"
#include "monitor/window/TrayPicture.h"
#include "support/TickLevels.h"
#include "monitor/core/Core.h"
#include "support/WindowFixture.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextDocument>
#include <QChart>
#include <QValueAxis>
#include <QWidget>

using namespace tarnwick;
using tarnwick::test::Text;
using tarnwick::test::WindowFixture;

namespace {

// Reads the text colour from the widget's palette rather than from drawn pixels, so it also works
// on a window that was never shown. The name must be the objectName of a widget inside the window,
// because the result of the lookup is used directly.
QColor Foreground(TfrmGui &gui, const char *name)
{
    return gui.findChild<QWidget *>(QLatin1String(name))->palette().color(QPalette::WindowText);
}

// The bar Label5 and the two traffic lamps carry their meaning in this colour role, while the
// texts carry theirs in WindowText.
QColor Background(TfrmGui &gui, const char *name)
{
    return gui.findChild<QWidget *>(QLatin1String(name))->palette().color(QPalette::Window);
}

// isHidden() reports the widget's own hidden flag. isVisible() would be false for every child of a
// window that has not been shown, and trendSign() reads the signs in exactly that situation.
bool Shown(TfrmGui &gui, const char *name)
{
    return !gui.findChild<QWidget *>(QLatin1String(name))->isHidden();
}

// Lime, yellow and red stand for no restriction, throttled and cut off. kGreen is the darker field
// behind a lime bar in the tray picture; the matching dark yellow and dark red are written out
// where they are compared.
const QColor kLime(0, 255, 0), kYellow(255, 255, 0), kRed(255, 0, 0), kGreen(0, 128, 0);

// Sets the fill that the next tick leaves after its one recharge step.
void FillAfterTick(WindowFixture &f, std::int32_t fill)
{
    // The guard goes out of scope when the function returns, so the caller runs the tick without
    // holding the lock.
    std::lock_guard<std::mutex> lock(f.state.CounterLock);
    // The tick takes FapRecharge off the fill before the figures are shown, so it is added here
    // first. For a wanted fill of 70000000 and a recharge of 4096, the state is set to 70004096
    // and the tick brings it back to 70000000.
    f.state.FapBytes = fill + f.state.FapRecharge;
}

// QImage comparison treats images of different formats as unequal. Bringing both sides to RGB32
// leaves only the size and the colours to compare.
QImage Rgb(const QImage &image) { return image.convertToFormat(QImage::Format_RGB32); }

} // namespace

// Qt Test runs the private slots in the order declared here and feeds each test from the slot of
// the same name ending in _data. Tests that need a window build their own WindowFixture, so no
// state passes from one test or table row to the next.
class TestGuiunit : public QObject {
    Q_OBJECT
private slots:
    void zeroCountersAreEmptyTexts();
    void numbersAreGroupedByTheLocale();
    void fullAllowanceFillsTheBar();
    void restrictionColours_data();
    void restrictionColours();
    void cutOffEndsInTheSameWindow();
    void restrictionTextIsCentred();
    void trayPictureOfARealTick_data();
    void trayPictureOfARealTick();
    void trendSign_data();
    void trendSign();
    void timesAreDashesWhenThereAreNone();
    void lampsShowThisSecondsTraffic();
    void chartKeepsItsHistoryLength();
    void chartPointsCarryUploadTimesTen();
    void leftAxisScale();
    void detailsToggle();
    void panelsFillTheWindowInOrder();
    void longValuesShowInFull();
    void resetItems();
    void alwaysOnTopToggles();
    void menusAndAboutBoxTexts();
    void menusAskTheOptionsFormAndOpenPages();
    void closingOnlyHides();
    void windowStaysReachableWithoutTray_data();
    void windowStaysReachableWithoutTray();
    void keeperRule_data();
    void keeperRule();
    void keeperRestoresOnlyWhenAllowed();
    void statusTextAndOpacity();
    void pingWithoutReplyShowsDash();
};

// A zero is written as an empty text, not as "0". The two rates keep their unit, so a leading
// space and "bytes / s" are what remains of them.
void TestGuiunit::zeroCountersAreEmptyTexts()
{
    WindowFixture f;
    f.state.Totals.TotalDown = 5000;
    f.state.Rates.DownSpeedAvg = 0.3f;
    f.gui->Resetdownloadedsofar1Click();
    {
        // The rate is set again after the reset, so that the tick formats 0.3 and not whatever the
        // reset left behind. The braces release the lock before the tick runs.
        std::lock_guard<std::mutex> lock(f.state.CounterLock);
        f.state.Rates.DownSpeedAvg = 0.3f; // below a half: the pattern gives nothing
    }
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label2"), QString());
    QCOMPARE(Text(*f.gui, "Label7"), QStringLiteral(" bytes / s"));
    QCOMPARE(Text(*f.gui, "Label9"), QStringLiteral(" bytes / s"));
    QCOMPARE(Text(*f.gui, "Label28"), QString());
    QCOMPARE(Text(*f.gui, "Label33"), QString());
    QCOMPARE(Text(*f.gui, "Label29"), QString());
}

void TestGuiunit::numbersAreGroupedByTheLocale()
{
    WindowFixture f;
    f.state.Totals.TotalDown = 1234567;
    // This total does not fit in 32 bits, so the digits come out right only if it is held and
    // formatted as a 64-bit number all the way to the label.
    f.state.Totals.TotalUp = 9876543210LL;
    f.state.Totals.PacketsReceived = 1000;
    f.Traffic(0, 0, 2500);
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label2"), QStringLiteral("1,234,567"));
    QCOMPARE(Text(*f.gui, "Label32"), QStringLiteral("9,876,543,210"));
    QCOMPARE(Text(*f.gui, "Label28"), QStringLiteral("1,000"));
    QCOMPARE(Text(*f.gui, "Label29"), QStringLiteral("2,500"));

    // The labels are written by the tick, so the new separators are looked for only after another
    // one has run.
    f.gui->SetLocale(QLocale(QLocale::German));
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label2"), QStringLiteral("1.234.567"));
}

void TestGuiunit::fullAllowanceFillsTheBar()
{
    WindowFixture f;
    f.state.FapMaxOnPeak = 96888422;
    // The tick's recharge must not take an empty bucket below zero. If it did, the allowance left
    // in Label4 would come out larger than the limit beside it.
    f.state.FapBytes = 0;
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label4"), QStringLiteral("96,888,422 / 96,888,422"));
    QCOMPARE(Text(*f.gui, "Label12"), QStringLiteral("100%"));
    // 233 pixels is the bar's width at 100%; the bar is Label5 itself, resized to the share of the
    // allowance that is left.
    QCOMPARE(f.gui->findChild<QLabel *>("Label5")->width(), 233);
    QCOMPARE(Text(*f.gui, "Label10"), QStringLiteral("none"));

    // A limit of 0 is outside the model, but the refresh goes on with an empty bar.
    f.state.FapMaxOnPeak = 0;
    f.Tick();
    QCOMPARE(f.gui->findChild<QLabel *>("Label5")->width(), 0);
    QCOMPARE(Text(*f.gui, "Label12"), QStringLiteral("0%"));
}

void TestGuiunit::restrictionColours_data()
{
    QTest::addColumn<std::int32_t>("fapBytesAfterTick");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");
    // The throttle begins strictly above its limit: a fill of 64592281 still reads "none", and one
    // byte more reads "THROTTLED". The two rows pin down both sides of that edge.
    QTest::newRow("at the throttle limit") << 64592281 << "none" << kLime;
    QTest::newRow("just above the throttle limit") << 64592282 << "THROTTLED" << kYellow;
    // 96888422 - 999999 is 95888423, which is also far above the throttle limit of 64592281. Both
    // restrictions apply at once, and the graver one must win the text and the colour.
    QTest::newRow("cut off though throttled too") << 96888422 - 999999 << "CUT OFF" << kRed;
}

void TestGuiunit::restrictionColours()
{
    QFETCH(std::int32_t, fapBytesAfterTick);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    WindowFixture f;
    f.state.FapBytes = fapBytesAfterTick + f.state.FapRecharge; // the tick recharges once
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label10"), text);
    QCOMPARE(Foreground(*f.gui, "Label10"), colour);
    QCOMPARE(Foreground(*f.gui, "Label12"), colour);
    QCOMPARE(Background(*f.gui, "Label5"), colour);
    if (text == QLatin1String("CUT OFF")) {
        // While cut off there are no bytes to the cut-off: it is now.
        QCOMPARE(Text(*f.gui, "Label37"), QStringLiteral("now"));
    }
}

// The cut-off has memory: it starts close to the limit and ends only below three quarters of it,
// here about 72666316. The fill alone therefore does not decide the text; what the earlier ticks
// left in the state counts too.
void TestGuiunit::cutOffEndsInTheSameWindow()
{
    // One window through a whole episode: every refresh repaints the line, the percentage, the bar
    // and the tray picture from this tick's state, so nothing of the red stays behind.
    const struct {
        std::int32_t fill;
        const char *text;
        QColor colour;
        QColor trayColumn1; // the picture's first column inside the frame
    } steps[] = {
        {96000000, "CUT OFF", kRed, QColor(128, 0, 0)}, // too little left for a bar column: the red's field
        {80000000, "CUT OFF", kRed, kRed},       // above three quarters: still cut off
        {70000000, "THROTTLED", kYellow, kYellow}, // below three quarters, above the throttle limit
        {1000000, "none", kLime, kLime},
    };
    WindowFixture f;
    // The order of the steps matters. 80000000 reads "CUT OFF" only because the step at 96000000
    // has already begun the cut-off; in a fresh fixture the same fill would be merely throttled.
    for (const auto &step : steps) {
        FillAfterTick(f, step.fill);
        f.Tick();
        QCOMPARE(Text(*f.gui, "Label10"), QString::fromLatin1(step.text));
        QCOMPARE(Foreground(*f.gui, "Label10"), step.colour);
        QCOMPARE(Foreground(*f.gui, "Label12"), step.colour);
        QCOMPARE(Background(*f.gui, "Label5"), step.colour);
        // At 96000000 the share left is 888422 / 96888422, about 0.009; times 15 and rounded down
        // that is 0 columns, so column 1 shows the dark field. At 80000000 the share is about
        // 0.17, which gives 2 columns, and column 1 is bright red.
        QCOMPARE(f.gui->TrayPicture().pixelColor(1, 1), step.trayColumn1);
    }
    QVERIFY(!f.state.CutOff);
    // 1000000 used leaves 98.97 percent of the limit. The percentage is cut down to a whole
    // number, not rounded, so it reads 98 and not 99.
    QCOMPARE(Text(*f.gui, "Label12"), QStringLiteral("98%"));
}

void TestGuiunit::restrictionTextIsCentred()
{
    // "none", "THROTTLED" and "CUT OFF" share one centre, that of the designed box.
    WindowFixture f;
    f.gui->show();
    auto *line = f.gui->findChild<QWidget *>("Panel1");
    auto *text = f.gui->findChild<QLabel *>("Label10");
    QList<int> centres;
    for (auto [fill, colour] : {std::pair{1000000, kLime}, {70000000, kYellow}, {96000000, kRed}}) {
        FillAfterTick(f, fill);
        f.Tick();
        // The whole panel is grabbed rather than the label, so that the pixel positions are in the
        // same coordinates as text->x(), which the expected centre is built from.
        const QImage shot = line->grab().toImage();
        // Starting from an impossible range means that a picture without a single matching pixel
        // leaves right below left, and the check after the scan catches it.
        int left = shot.width(), right = -1;
        // Only pixels of exactly the expected colour count. Smoothed glyph edges blend with the
        // background and are left out, which moves the measured ends slightly and is covered by
        // the tolerance below.
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (shot.pixelColor(x, y) == colour) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        QVERIFY2(right >= left, qPrintable(text->text()));
        centres << (left + right) / 2;
    }
    const int boxCentre = text->x() + text->width() / 2;
    // Glyphs' side bearings move the inked centre by a pixel or two; a left-aligned text would be
    // off by half its width.
    for (int centre : centres) QVERIFY2(qAbs(centre - boxCentre) <= 3, qPrintable(QString::number(centre)));
}

// cutOff and throttled are what the picture is expected to show. cutOff is also put into the state
// before the tick, whereas the tick has to work out the throttle from the fill.
void TestGuiunit::trayPictureOfARealTick_data()
{
    QTest::addColumn<bool>("textStyle");
    QTest::addColumn<std::int32_t>("fill");
    QTest::addColumn<bool>("cutOff");
    QTest::addColumn<bool>("throttled");
    // 96888422 is the limit in force; 64592281 the throttle limit.
    QTest::newRow("bar, empty bucket") << false << 0 << false << false;
    // Exactly half of 96888422 is left. 0.5 times 15 is 7.5, rounded down to 7, so columns 1 to 7
    // are bar and 8 to 14 are field.
    QTest::newRow("bar, half") << false << 48444211 << false << false;
    QTest::newRow("bar, throttled") << false << 70000000 << false << true;
    QTest::newRow("bar, cut off") << false << 80000000 << true << true;
    QTest::newRow("text, empty bucket") << true << 0 << false << false;
    // What is left here is 40693138 bytes, a hair over 0.42 of the limit, so that cutting the
    // percentage to a whole number gives 42 and not 41.
    QTest::newRow("text, 42 %") << true << 56195284 << false << false;
    // The fill is larger than the limit, as can happen when a higher limit stops applying. The
    // fraction is then negative, about -0.24, and is handed to the drawing as it is.
    QTest::newRow("text, overfull after the off-peak limit") << true << 120000000 << true << true;
}

void TestGuiunit::trayPictureOfARealTick()
{
    QFETCH(bool, textStyle);
    QFETCH(std::int32_t, fill);
    QFETCH(bool, cutOff);
    QFETCH(bool, throttled);
    const double fraction = (96888422.0 - fill) / 96888422.0;
    WindowFixture f;
    f.state.TrayTextMode = textStyle;
    // The cut-off must already be running before the tick. The row with a fill of 80000000 is too
    // low to start one, but it is above three quarters of the limit and so keeps an existing one
    // going.
    f.state.CutOff = cutOff;
    FillAfterTick(f, fill);
    f.Tick();
    // The tick hands the picture its level, style and restriction; the icon carries that picture.
    const QImage expected = DrawTrayPicture(tarnwick::test::Level(fraction, throttled, cutOff), textStyle);
    QCOMPARE(Rgb(f.gui->TrayPicture()), Rgb(expected));
    QVERIFY(f.gui->TrayIcon1);
    // The icon is checked apart from TrayPicture(), because a correct picture that never reached
    // the icon would otherwise go unnoticed.
    QCOMPARE(Rgb(f.gui->TrayIcon1->icon().pixmap(16, 16).toImage()), Rgb(expected));
    if (!textStyle) {
        // An empty bucket gives 15 here, one more than the last column the loop visits, so every
        // column inside the frame counts as bar.
        const int lastBarColumn = static_cast<int>(std::floor(fraction * 15));
        const QColor bar = cutOff ? kRed : throttled ? kYellow : kLime;
        const QColor field = cutOff ? QColor(128, 0, 0) : throttled ? QColor(128, 128, 0) : kGreen;
        // Columns 0 and 15 belong to the frame and are skipped. Row 7 stands for the whole height,
        // since the bar is divided by columns only.
        for (int x = 1; x < 15; ++x) QCOMPARE(f.gui->TrayPicture().pixelColor(x, 7), x <= lastBarColumn ? bar : field);
    }
}

void TestGuiunit::trendSign_data()
{
    QTest::addColumn<std::int32_t>("before");
    QTest::addColumn<std::int32_t>("after");
    QTest::addColumn<QString>("sign");
    QTest::newRow("no change: left") << 0 << 0 << "Image3";
    // FapBytes counts what has been used, while the sign follows the level that is left. Going
    // from 0 to 50000 therefore points down, and the opposite change points up.
    QTest::newRow("level fell: down") << 0 << 50000 << "Image2";
    QTest::newRow("level rose: up") << 50000 << 0 << "Image1";
}

void TestGuiunit::trendSign()
{
    QFETCH(std::int32_t, before);
    QFETCH(std::int32_t, after);
    QFETCH(QString, sign);
    WindowFixture f;
    // With a recharge of 0 the tick leaves the fill alone, so the signs compare exactly the two
    // values from the table. The "no change" row depends on it most.
    f.state.FapRecharge = 0;
    f.state.FapBytes = before;
    f.Tick();
    f.state.FapBytes = after;
    f.Tick();
    // All three images are checked, not just the expected one, so that a sign left over from the
    // previous tick also fails the test.
    for (const char *image : {"Image1", "Image2", "Image3"})
        QCOMPARE(Shown(*f.gui, image), sign == QLatin1String(image));
    // After a tick the previous fill equals the one just shown. It is what the next tick's sign is
    // measured against.
    QCOMPARE(f.state.PrevFapBytes, after);
}

void TestGuiunit::timesAreDashesWhenThereAreNone()
{
    WindowFixture f;
    // Without recharge the bucket never empties, and without traffic it never fills. None of the
    // three times exists, and each must show a dash rather than the result of a division by zero.
    f.state.FapRecharge = 0;
    f.state.FapBytes = 1000;
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label14"), QStringLiteral("-"));
    QCOMPARE(Text(*f.gui, "Label15"), QStringLiteral("-"));
    QCOMPARE(Text(*f.gui, "Label17"), QStringLiteral("-"));

    // Draining above the throttle limit: throttled now, and the time until the throttle ends.
    f.state.FapRecharge = 7;
    // The tick leaves 1000 bytes. Down to the throttle limit it is 900 / 7 = 128.57 seconds, shown
    // as 2:08; down to empty it is 1000 / 7 = 142.86 seconds, shown as 2:22. Fractions of a second
    // are dropped.
    f.state.ThrottleLimit = 100;
    f.state.FapBytes = 1007;
    f.Tick(); // 1000 left, 900 above the limit at 7 bytes a second
    QCOMPARE(Text(*f.gui, "Label15"), QStringLiteral("now (ends in 00:02:08)"));
    QCOMPARE(Text(*f.gui, "Label36"), QStringLiteral("now"));
    QCOMPARE(Text(*f.gui, "Label14"), QStringLiteral("00:02:22"));
}

void TestGuiunit::lampsShowThisSecondsTraffic()
{
    WindowFixture f;
    // The first argument is download and the second upload. LMDSimplePanel2 is the download lamp
    // and LMDSimplePanel3 the upload lamp; red means that traffic passed in this tick, lime that
    // none did.
    f.Traffic(1500, 0);
    f.Tick();
    QCOMPARE(Background(*f.gui, "LMDSimplePanel2"), kRed);
    QCOMPARE(Background(*f.gui, "LMDSimplePanel3"), kLime);
    // The second tick swaps the directions, which shows that a lamp goes back to lime by itself
    // once its traffic stops.
    f.Traffic(0, 40);
    f.Tick();
    QCOMPARE(Background(*f.gui, "LMDSimplePanel2"), kLime);
    QCOMPARE(Background(*f.gui, "LMDSimplePanel3"), kRed);
}

void TestGuiunit::chartKeepsItsHistoryLength()
{
    WindowFixture f;
    // One hundred ticks go well past the history length of 60. The plotted series and the text
    // lists are trimmed separately, so all four are counted.
    for (int i = 0; i < 100; ++i) f.Tick();
    QCOMPARE(f.gui->Series1->count(), 60);
    QCOMPARE(f.gui->Series2->count(), 60);
    QCOMPARE(f.gui->UpHistory.size(), 60);
    QCOMPARE(f.gui->DownHistory.size(), 60);

    // At most one point goes per tick, so a shorter length keeps the longer history.
    f.state.HistLength = 30;
    for (int i = 0; i < 5; ++i) f.Tick();
    QCOMPARE(f.gui->Series1->count(), 60);
    QCOMPARE(f.gui->Series2->count(), 60);

    // The resets leave the history alone.
    f.gui->Resetdownloadedsofar1Click();
    QCOMPARE(f.gui->DownHistory.size(), 60);
}

void TestGuiunit::chartPointsCarryUploadTimesTen()
{
    WindowFixture f;
    // The time is read before the tick, because that is the time the new point must carry even if
    // the clock moves on afterwards.
    const double at = f.now;
    f.Traffic(3000, 250);
    f.Tick();
    // Series1 is upload, drawn at ten times its value so that it stays visible beside the
    // download: 250 becomes 2500. The history lists below keep the plain figures.
    QCOMPARE(f.gui->Series1->at(0), QPointF(at, 2500.0));
    QCOMPARE(f.gui->Series2->at(0), QPointF(at, 3000.0));
    QCOMPARE(f.gui->DownHistory, QStringList{QStringLiteral("3000")});
    QCOMPARE(f.gui->UpHistory, QStringList{QStringLiteral("250")});
}

void TestGuiunit::leftAxisScale()
{
    WindowFixture f;
    auto *axis = qobject_cast<QValueAxis *>(f.gui->Series2->chart()->axes(Qt::Vertical).value(0));
    QVERIFY(axis);
    f.Traffic(400000, 0);
    f.Tick();
    QCOMPARE(axis->max(), 256000.0); // fixed until the options are accepted
    f.gui->ApplyAutoAxis(true);
    QVERIFY(axis->max() >= 400000.0);
    // Switching the automatic scale off puts the fixed top of 262144 in place at once, without
    // waiting for a tick. The later 500000 bytes show that the axis no longer follows the traffic.
    f.gui->ApplyAutoAxis(false);
    QCOMPARE(axis->max(), 262144.0);
    f.Traffic(500000, 0);
    f.Tick();
    QCOMPARE(axis->max(), 262144.0);
}

void TestGuiunit::detailsToggle()
{
    WindowFixture f;
    f.gui->show();
    const int withDetails = f.gui->height();
    QCOMPARE(f.gui->width(), 465);
    QVERIFY(Shown(*f.gui, "Panel3"));
    QVERIFY(!Shown(*f.gui, "Panel4"));
    f.gui->SpeedButton2Click();
    QCOMPARE(f.gui->width(), 465);
    // Panel4 takes the place of Panel3 and is lower by 51 pixels. The window gives up that height
    // instead of leaving a gap, and gets it back when the details return.
    QCOMPARE(withDetails - f.gui->height(), 261 - 210);
    QVERIFY(!Shown(*f.gui, "Panel3"));
    QVERIFY(Shown(*f.gui, "Panel4"));
    f.gui->SpeedButton1Click();
    QCOMPARE(f.gui->height(), withDetails);
    QVERIFY(Shown(*f.gui, "Panel3"));
    QVERIFY(!Shown(*f.gui, "Panel4"));
}

void TestGuiunit::panelsFillTheWindowInOrder()
{
    WindowFixture f;
    f.gui->show();
    // Showing the window can leave layout events in the queue. They have to run before positions
    // are read, or the old geometry would be measured.
    QCoreApplication::processEvents();
    // Top to bottom: Panel2, (Panel4 or) Panel3, Panel1, then the status bar, with no gap.
    auto *central = f.gui->centralWidget();
    // Positions are translated to the window's coordinates, because the panels and the status bar
    // need not share a parent and their own y() values could not be compared.
    auto top = [&](const char *name) {
        auto *w = f.gui->findChild<QWidget *>(QLatin1String(name));
        return w->mapTo(f.gui.get(), QPoint(0, 0)).y();
    };
    // The panels start below the menu bar, whose height depends on the style and the font, so
    // every expected position is counted from the top of the central widget.
    const int base = central->mapTo(f.gui.get(), QPoint(0, 0)).y();
    QCOMPARE(top("Panel2"), base);
    QCOMPARE(top("Panel3"), base + 94);
    QCOMPARE(top("Panel1"), base + 94 + 86);
    QCOMPARE(top("StatusBar1"), base + 94 + 86 + 16);
    // The window ends exactly at the lower edge of the status bar: 94 + 86 + 16 + 19 = 215 pixels
    // below the base.
    QCOMPARE(f.gui->height(), top("StatusBar1") + 19);

    // Captions never run into their values, whatever font stands in for Arial.
    for (auto [caption, value] : {std::pair{"Label1", "Label2"}, {"Label3", "Label4"}, {"Label13", "Label14"},
                                  {"Label38", "Label36"}, {"Label35", "Label37"}, {"Label16", "Label15"},
                                  {"Label22", "Label21"}, {"Label31", "Label32"}, {"Label25", "Label30"},
                                  {"Label24", "Label28"}, {"Label11", "Label10"}}) {
        auto *c = f.gui->findChild<QLabel *>(QLatin1String(caption));
        auto *v = f.gui->findChild<QLabel *>(QLatin1String(value));
        // The width of the caption's text is measured, not that of its label, because a label's
        // box may be wider or narrower than what is drawn in it.
        QVERIFY2(c->x() + c->fontMetrics().horizontalAdvance(c->text()) < v->x(), caption);
    }
}

void TestGuiunit::longValuesShowInFull()
{
    // Ten-digit figures everywhere: every value is whole, readable where it stands (the chart may
    // lie under it, never over it) and clear of every other text of its panel.
    WindowFixture f;
    f.state.Totals.TotalDown = 9876543210LL;
    f.state.Totals.TotalUp = 9876543210LL;
    // The largest ten-digit number, beyond the range of 32 bits, so it tests the 64-bit path as
    // well as the width.
    f.state.Totals.PacketsReceived = 9999999999LL;
    f.state.Totals.PacketsSent = 9876543210LL;
    // The largest value a signed 32-bit limit can hold, which makes Label4 the longest pair of
    // numbers it has to show.
    f.state.FapMaxOnPeak = 2147483647;
    f.state.FapBytes = 188888;
    f.state.ThrottleLimit = -2000000000;
    // A float holds 1.0e9 exactly, so the label can be compared with 1,000,000,000 to the last
    // digit further down.
    f.state.Totals.AvgPacketSize = 1.0e9f;
    f.state.Rates.DownSpeedInstant = 2000000000;
    f.state.Rates.UpSpeedAvg = 2.1e9f;
    f.Traffic(2147483647, 2147483647, 2147483647);
    f.gui->show();
    f.Tick();
    f.gui->Ping1EchoReply(0);
    const char *names[] = {"Label2", "Label4", "Label7", "Label9", "Label12", "Label14", "Label36", "Label37", "Label15",
                           "Label17", "Label21", "Label19", "Label32", "Label29", "Label30", "Label28", "Label33"};
    for (const char *name : names) {
        auto *value = f.gui->findChild<QLabel *>(QLatin1String(name));
        const QString shown = QStringLiteral("%1: %2").arg(QLatin1String(name), value->text());
        // The text is measured in the label's own font. A label cuts off what does not fit without
        // any sign of it, so comparing text() alone would not reveal a clipped value.
        const int width = value->fontMetrics().horizontalAdvance(value->text());
        QVERIFY2(width <= value->width(), qPrintable(shown));
        QWidget *panel = value->parentWidget();
        QVERIFY2(value->x() + width <= panel->width() && value->mapTo(f.gui.get(), QPoint(width, 0)).x() <= 465,
                 qPrintable(shown));
        for (QLabel *other : panel->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)) {
            if (other == value || other->text().isEmpty()) continue;
            // The rectangles cover the texts and not the whole labels. Boxes may overlap as long
            // as the drawn words do not, and empty labels are passed over above.
            const QRect otherText(other->pos(), QSize(other->fontMetrics().horizontalAdvance(other->text()), other->height()));
            QVERIFY2(!otherText.intersects(QRect(value->pos(), QSize(width, value->height()))),
                     qPrintable(shown + QStringLiteral(" meets ") + other->objectName()));
        }
        // childAt() returns the topmost child at a point. Getting the value's label back at the
        // start, the middle and the end of its text proves that no other widget covers it there.
        for (int x : {1, width / 2, width - 1})
            QVERIFY2(panel->childAt(value->pos() + QPoint(x, value->height() / 2)) == value, qPrintable(shown));
    }
    QCOMPARE(Text(*f.gui, "Label28"), QStringLiteral("9,999,999,999"));
    QCOMPARE(Text(*f.gui, "Label30"), QStringLiteral("1,000,000,000"));
    QCOMPARE(Text(*f.gui, "Label29"), QStringLiteral("2,147,483,647"));
    // No value is drawn over the chart: it makes way for the long ones.
    QWidget *chart = f.gui->findChild<QWidget *>("Chart1");
    for (const char *name : {"Label28", "Label30", "Label29", "Label33"}) {
        auto *value = f.gui->findChild<QLabel *>(QLatin1String(name));
        QVERIFY2(value->x() + value->fontMetrics().horizontalAdvance(value->text()) <= chart->x(), name);
    }
    // The chart must not simply be pushed to the right to make room; its right edge still has to
    // lie within the 465 pixel wide window.
    QVERIFY(chart->x() + chart->width() <= 465);

    // Short values again: the chart shows in full beside them.
    f.state.Totals.PacketsReceived = 1000000;
    f.state.Totals.AvgPacketSize = 59999.0f;
    f.Traffic(0, 0, 5);
    // Another tick with short values lets the chart go back. The room it gives way must be worked
    // out afresh each time, not only grow.
    f.Tick();
    for (const char *name : {"Label28", "Label30", "Label29"}) {
        auto *value = f.gui->findChild<QLabel *>(QLatin1String(name));
        // The text ends before the chart, which is back in its place.
        QVERIFY2(value->x() + value->fontMetrics().horizontalAdvance(value->text()) <= f.gui->findChild<QWidget *>("Chart1")->x(),
                 name);
    }
    QCOMPARE(Text(*f.gui, "Label28"), QStringLiteral("1,000,000"));
    QCOMPARE(Text(*f.gui, "Label30"), QStringLiteral("59,999"));
}

void TestGuiunit::resetItems()
{
    WindowFixture f;
    f.state.Totals.TotalUp = 12345;
    f.state.Totals.TotalDown = 777;
    f.state.FapBytes = 90000000;
    f.state.CutOff = true;
    // This item clears the downloaded total without asking. The uploaded total, the fill and a
    // running cut-off must survive it, since the fill is what the restrictions are decided by.
    f.gui->findChild<QAction *>("Resetdownloadedsofar1")->trigger();
    QCOMPARE(f.state.Totals.TotalDown, std::int64_t(0));
    QCOMPARE(f.state.Totals.TotalUp, std::int64_t(12345));
    QCOMPARE(f.state.FapBytes, 90000000);
    QVERIFY(f.state.CutOff);
    QVERIFY(f.questions.isEmpty());

    // Answering No must leave everything as it was, although the question has been asked and
    // recorded.
    f.answer = false;
    f.gui->findChild<QAction *>("Resetallcounters1")->trigger();
    QCOMPARE(f.questions, QStringList{QStringLiteral("Reset all counters?")});
    QCOMPARE(f.state.FapBytes, 90000000);
    QVERIFY(f.state.CutOff);

    f.answer = true;
    // After Yes, the fill and the cut-off flag go together. With the fill at 0 but the flag left
    // set, the window could go on showing a restriction that no longer has a cause. The uploaded
    // total stays here too, whatever the item's name suggests.
    f.gui->findChild<QAction *>("Resetallcounters1")->trigger();
    QCOMPARE(f.state.FapBytes, 0);
    QVERIFY(!f.state.CutOff);
    QCOMPARE(f.state.Totals.TotalUp, std::int64_t(12345));
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label10"), QStringLiteral("none"));
}

void TestGuiunit::alwaysOnTopToggles()
{
    WindowFixture f;
    auto *item = f.gui->findChild<QAction *>("Alwaysontop1");
    QSignalSpy toggled(f.gui.get(), &TfrmGui::OnTopToggled);
    item->trigger();
    QVERIFY(f.state.OnTop);
    QVERIFY(item->isChecked());
    item->trigger();
    QVERIFY(!f.state.OnTop);
    QVERIFY(!item->isChecked());
    // One signal goes out for each trigger, carrying the new state, so a listener can store the
    // choice without asking the window.
    QCOMPARE(toggled.size(), 2);
    QCOMPARE(toggled.at(0).at(0).toBool(), true);
    QCOMPARE(toggled.at(1).at(0).toBool(), false);

    // Setting the mark from code, as opposed to choosing the item, is how a choice made elsewhere
    // reaches the menu.
    f.gui->SetAlwaysOnTopChecked(true);
    QVERIFY(item->isChecked());
}

void TestGuiunit::menusAndAboutBoxTexts()
{
    WindowFixture f;
    // Separators have no text of their own and become "-", so their places in the menu are
    // compared along with the captions. The & marks the access key and is part of the text.
    auto captions = [](const QList<QAction *> &actions) {
        QStringList out;
        for (QAction *a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    };
    QCOMPARE(f.gui->windowTitle(), QStringLiteral("Tarnwick"));
    QCOMPARE(captions(f.gui->PopupMenu1->actions()),
             (QStringList{"&Show", "&Minimize", "&Options...", "&History...", "-", "Always on &top", "-",
                          "Reset &interface counters ( does not affect FAP calculations )", "Reset FAP &level", "-",
                          "&Close"}));
    QStringList menus;
    for (QAction *menu : f.gui->menuBar()->actions())
        menus << menu->text() + QLatin1Char(':') + captions(menu->menu()->actions()).join(QLatin1Char('|'));
    QCOMPARE(menus, (QStringList{"&File:&Close", "&Tools:&Options...|&History...",
                                 "&Help:&Internet and other satellite services from Kelvara|&Kelvara Software|"
                                 "Tarnwick on the &web|-|Check for &updates...|&About"}));

    TAboutBox &about = *f.gui->AboutBox;
    QCOMPARE(about.windowTitle(), QStringLiteral("About Tarnwick"));
    QCOMPARE(about.Label1->text(), QStringLiteral("Tarnwick"));
    QCOMPARE(about.Label3->text(), QStringLiteral("Version: 1.11"));
    QCOMPARE(about.OKButton->text(), QStringLiteral("&OK"));
    for (auto [label, text] : {std::pair{about.Label7, "Tarnwick on the web"},
                               {about.Label6, "Internet through satellite from Kelvara"},
                               {about.Label8, "Kelvara Software"}}) {
        // The labels hold markup for their links. Passing it through a text document leaves only
        // the words a user sees, whatever the markup looks like.
        QTextDocument shown;
        shown.setHtml(label->text());
        QCOMPARE(shown.toPlainText(), QString::fromUtf8(text));
    }
}

void TestGuiunit::menusAskTheOptionsFormAndOpenPages()
{
    WindowFixture f;
    QSignalSpy options(f.gui.get(), &TfrmGui::OptionsRequested);
    QSignalSpy close(f.gui.get(), &TfrmGui::CloseRequested);
    f.gui->findChild<QAction *>("Options1")->trigger();
    f.gui->findChild<QAction *>("Close1")->trigger();
    f.gui->findChild<QAction *>("Close2")->trigger();
    QCOMPARE(options.size(), 1);
    // Close1 and Close2 sit in different menus but must both end in the same request. The window
    // only asks to be closed; acting on it is left to whoever listens.
    QCOMPARE(close.size(), 2);

    f.gui->findChild<QAction *>("InternetandothersatelliteservicesfromKelvara1")->trigger();
    f.gui->findChild<QAction *>("KelvaraSoftware1")->trigger();
    f.gui->findChild<QAction *>("Tarnwickontheweb1")->trigger();
    f.gui->AboutBox->Label7Click();
    // The pages are compared in the order they were opened. The last one comes from the About box,
    // which must lead to the same page as the menu item.
    QCOMPARE(f.opened, (QList<QUrl>{QUrl(SatelliteServicesUrl()), QUrl(SoftwareUrl()), QUrl(ProductUrl()),
                                    QUrl(ProductUrl())}));

    f.gui->findChild<QAction *>("About1")->trigger();
    QVERIFY(f.gui->AboutBox->isVisible());
    QVERIFY(!f.gui->AboutBox->isModal());
    f.gui->AboutBox->OKButtonClick();
    QVERIFY(!f.gui->AboutBox->isVisible());
}

void TestGuiunit::closingOnlyHides()
{
    WindowFixture f;
    // With a tray present the window can always be brought back from its icon, so both Minimize
    // and the close box hide it and no request to end the program goes out.
    f.gui->SetTrayAvailable([] { return true; });
    f.gui->show();
    QSignalSpy close(f.gui.get(), &TfrmGui::CloseRequested);
    f.gui->findChild<QAction *>("Minimize1")->trigger();
    QVERIFY(!f.gui->isVisible());
    f.gui->findChild<QAction *>("Show1")->trigger();
    QVERIFY(f.gui->isVisible());
    f.gui->close();
    QVERIFY(!f.gui->isVisible());
    QCOMPARE(close.size(), 0);
}

void TestGuiunit::windowStaysReachableWithoutTray_data()
{
    // What puts the window away, whether a tray is there at that moment, and where the window is
    // afterwards. Until a tray appears (or after it has gone) nothing may hide the window.
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<bool>("programEnds");
    QTest::newRow("close box, tray started after the program") << "close" << true << true << false << false;
    // Without a tray a closed window could not be reached again, so the close box asks for the
    // program to end and the window itself stays as it is.
    QTest::newRow("close box, no tray: the program ends") << "close" << false << false << false << true;
    QTest::newRow("Minimize, tray started after the program") << "minimize" << true << true << false << false;
    QTest::newRow("Minimize, no tray") << "minimize" << false << false << true << false;
    QTest::newRow("start minimized, tray") << "start minimized" << true << true << false << false;
    QTest::newRow("start minimized, no tray") << "start minimized" << false << false << true << false;
    // The tray column is false here because it describes the end of the case. The test first puts
    // a tray in place, hides the window in it and then takes it away.
    QTest::newRow("tray gone while hidden in it") << "tray leaves" << false << false << true << false;
}

void TestGuiunit::windowStaysReachableWithoutTray()
{
    QFETCH(QString, action);
    QFETCH(bool, tray);
    QFETCH(bool, hidden);
    QFETCH(bool, minimized);
    QFETCH(bool, programEnds);
    WindowFixture f; // no tray at creation, as at logon before the panel has started
    // The timer is stopped so that only the test's own calls run the keeper, and their number is
    // known.
    f.gui->Timer1->stop();
    bool trayPresent = false;
    // The lambda captures by reference, so changing trayPresent later is seen at the next
    // question, like a tray that starts or stops while the program runs.
    f.gui->SetTrayAvailable([&] { return trayPresent; });
    // The icon exists anyway, and the tray docks it once it appears.
    QVERIFY(f.gui->TrayIcon1);
    QVERIFY(f.gui->TrayIcon1->isVisible());
    QSignalSpy close(f.gui.get(), &TfrmGui::CloseRequested);

    trayPresent = tray;
    if (action == QLatin1String("close")) {
        f.gui->show();
        f.gui->close();
    } else if (action == QLatin1String("minimize")) {
        f.gui->show();
        f.gui->findChild<QAction *>("Minimize1")->trigger();
    } else if (action == QLatin1String("start minimized")) {
        f.gui->ShowAfterAcceptance(true);
    } else {
        trayPresent = true;
        f.gui->show();
        f.gui->findChild<QAction *>("Minimize1")->trigger();
        QVERIFY(f.gui->isHidden());
        trayPresent = false;
        // At the timer's interval of 100 ms ten calls make up one second, so the question about
        // the tray is certain to come up once within the loop.
        for (int i = 0; i < 10; ++i) f.gui->Timer1Timer(); // the keeper asks once a second
    }
    QCOMPARE(f.gui->isHidden(), hidden);
    QCOMPARE(f.gui->isMinimized(), minimized);
    QCOMPARE(close.size(), programEnds ? 1 : 0);

    // Minimized for want of a tray counts as put away: the on-top keeper leaves it there.
    f.state.OnTop = true;
    for (int i = 0; i < 10; ++i) f.gui->Timer1Timer();
    QCOMPARE(f.gui->isMinimized(), minimized);
    // "Show" brings it back in every case, and an acceptance without "start minimized" too.
    f.gui->Show1Click();
    QVERIFY(f.gui->isVisible());
    QVERIFY(!f.gui->isMinimized());
    // The window is put away and brought back in one go, which shows that the second call really
    // undoes what the first did, with or without a tray.
    f.gui->ShowAfterAcceptance(true);
    f.gui->ShowAfterAcceptance(false);
    QVERIFY(f.gui->isVisible());
    QVERIFY(!f.gui->isMinimized());
}

void TestGuiunit::keeperRule_data()
{
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("onTop");
    QTest::addColumn<bool>("options");
    QTest::addColumn<bool>("about");
    QTest::addColumn<bool>("menuOrQuestion");
    QTest::addColumn<bool>("raise");
    // The only row that raises the window. Each row below changes exactly one of its conditions,
    // so a rule that forgets one of them fails in the row named after it.
    QTest::newRow("shown, on top, nothing else open") << true << true << false << false << false << true;
    QTest::newRow("hidden to the tray") << false << true << false << false << false << false;
    QTest::newRow("on top not chosen") << true << false << false << false << false << false;
    QTest::newRow("options form open") << true << true << true << false << false << false;
    QTest::newRow("About box open") << true << true << false << true << false << false;
    QTest::newRow("a menu or question box open") << true << true << false << false << true << false;
}

void TestGuiunit::keeperRule()
{
    QFETCH(bool, visible);
    QFETCH(bool, onTop);
    QFETCH(bool, options);
    QFETCH(bool, about);
    QFETCH(bool, menuOrQuestion);
    QFETCH(bool, raise);
    // The rule is a static function of five flags, so its table runs without a window, a timer or
    // a tray.
    QCOMPARE(TfrmGui::KeeperShouldRaise(visible, onTop, options, about, menuOrQuestion), raise);
}

void TestGuiunit::keeperRestoresOnlyWhenAllowed()
{
    WindowFixture f;
    // The window's own Yes/No box, not the fixture's recorder.
    f.gui = std::make_unique<TfrmGui>(f.state);
    // The keeper knows the options form only through SetOptionsForm(), so any plain widget can
    // stand in for it; what counts is whether it is visible.
    QWidget options;
    f.gui->SetOptionsForm(&options);
    f.gui->Timer1->stop();
    f.gui->show();
    f.state.OnTop = true;

    // True means that the keeper held back: the window is minimized, the keeper runs once, and a
    // window still minimized was not restored. Each call minimizes it anew, so the checks do not
    // depend on one another.
    auto minimizedAfterKeeper = [&] {
        f.gui->setWindowState(Qt::WindowMinimized);
        f.gui->Timer1Timer();
        return f.gui->isMinimized();
    };
    options.show();
    QVERIFY(minimizedAfterKeeper());
    options.hide();
    f.gui->AboutBox->show();
    QVERIFY(minimizedAfterKeeper());
    f.gui->AboutBox->hide();
    f.state.OnTop = false;
    QVERIFY(minimizedAfterKeeper());
    f.state.OnTop = true;

    // The window's popup menu open: raising the window would bury it.
    f.gui->PopupMenu1->popup(QPoint(10, 10));
    QVERIFY(QApplication::activePopupWidget());
    QVERIFY(minimizedAfterKeeper());
    f.gui->PopupMenu1->close();

    // The "Reset FAP level" question open: the keeper runs meanwhile and leaves it on top.
    bool keptDuringQuestion = false;
    // trigger() does not return until the question is answered. The single shot therefore has to
    // be queued beforehand; it fires from the event loop that the box runs, tries the keeper there
    // and then answers No to let the test continue.
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) return;
        keptDuringQuestion = minimizedAfterKeeper();
        box->button(QMessageBox::No)->click();
    });
    f.gui->findChild<QAction *>("Resetallcounters1")->trigger();
    // The flag starts as false, so this also fails if the question never appeared and the keeper
    // was not tried at all.
    QVERIFY(keptDuringQuestion);

    // With every obstacle gone the keeper does restore the window. Without this check, a keeper
    // that never did anything would pass all the ones above.
    QVERIFY(!minimizedAfterKeeper());
    QVERIFY(f.gui->isVisible());
    QVERIFY(f.gui->Timer1->interval() == 100);
}

void TestGuiunit::statusTextAndOpacity()
{
    WindowFixture f;
    f.gui->SetStatusText(QStringLiteral("Checking for updates..."));
    QCOMPARE(f.gui->StatusText(), QStringLiteral("Checking for updates..."));
    f.gui->SetOpacity(128);
    // The option runs from 0 to 255 and Qt's opacity from 0 to 1, so 128 becomes about 0.502. The
    // tolerance allows for the value being kept in coarser steps; full opacity must be exactly 1.
    QVERIFY(qAbs(f.gui->windowOpacity() - 128.0 / 255.0) < 0.01);
    f.gui->SetOpacity(255);
    QCOMPARE(f.gui->windowOpacity(), 1.0);
}

void TestGuiunit::pingWithoutReplyShowsDash()
{
    WindowFixture f;
    QCOMPARE(Text(*f.gui, "Label27"), QStringLiteral("0"));
    // A round trip of 0 means that no reply came. It is shown as a dash, so that it cannot be
    // taken for a very fast answer or for the "0" shown before the first ping.
    f.gui->Ping1EchoReply(0);
    QCOMPARE(Text(*f.gui, "Label27"), QStringLiteral("-"));
}

// The macro supplies main() with a QApplication, which widgets need. The .moc file is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestGuiunit)
#include "tst_guiunit.moc"
