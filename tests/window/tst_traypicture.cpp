// The tray picture read pixel by pixel: the bar with its frame in each restriction colour, an
// overfull bucket, a limit of 0, and the percentage text cut at the picture's edges.
#include "monitor/window/TrayPicture.h"
#include "support/TickLevels.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTest>

using namespace tarnwick;
using tarnwick::test::Level;

namespace {

const QColor kWhite(255, 255, 255), kGreen(0, 128, 0), kLime(0, 255, 0), kYellow(255, 255, 0),
    kRed(255, 0, 0), kBlue(0, 0, 255), kGray(128, 128, 128), kSilver(192, 192, 192), kOlive(128, 128, 0),
    kMaroon(128, 0, 0);

QColor Pixel(const QImage &img, int x, int y) { return img.pixelColor(x, y); }

// The frame: top row and left column gray, right column and bottom row silver; each line leaves
// out its end pixel, so (0,0) and (0,15) are gray and (15,0) and (15,15) silver.
void CheckFrame(const QImage &img)
{
    for (int i = 0; i < 15; ++i) {
        QCOMPARE(Pixel(img, i, 0), kGray);
        QCOMPARE(Pixel(img, 0, 15 - i), kGray);
        QCOMPARE(Pixel(img, 15, i), kSilver);
        QCOMPARE(Pixel(img, 15 - i, 15), kSilver);
    }
}

} // namespace

class TestTrayPicture : public QObject {
    Q_OBJECT
private slots:
    void barColumns_data();
    void barColumns();
    void restrictionInBothStyles_data();
    void restrictionInBothStyles();
    void limitOfZeroDrawsAnEmptyBar();
    void textIsCentredAndCut_data();
    void textIsCentredAndCut();
};

void TestTrayPicture::barColumns_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<bool>("throttled");
    QTest::addColumn<bool>("cutOff");
    QTest::addColumn<int>("lastBarColumn");
    QTest::addColumn<QColor>("bar");
    QTest::addColumn<QColor>("field");
    QTest::newRow("full") << 1.0 << false << false << 15 << kLime << kGreen;
    QTest::newRow("half: columns 0 to 7") << 0.5 << false << false << 7 << kLime << kGreen;
    // A restriction colours the whole field, so that one column of bar still reads at a glance.
    QTest::newRow("throttled") << 0.3 << true << false << 4 << kYellow << kOlive;
    QTest::newRow("cut off wins over throttled") << 0.01 << true << true << 0 << kRed << kMaroon;
    QTest::newRow("overfull: no bar") << -0.2 << true << true << -1 << kRed << kMaroon;
    QTest::newRow("just overfull: no bar") << -0.0001 << false << false << -1 << kLime << kGreen;
}

void TestTrayPicture::barColumns()
{
    QFETCH(double, fraction);
    QFETCH(bool, throttled);
    QFETCH(bool, cutOff);
    QFETCH(int, lastBarColumn);
    QFETCH(QColor, bar);
    QFETCH(QColor, field);
    const QImage img = DrawTrayPicture(Level(fraction, throttled, cutOff), false);
    QCOMPARE(img.size(), QSize(16, 16));
    CheckFrame(img);
    for (int y = 1; y < 15; ++y)
        for (int x = 1; x < 15; ++x)
            QCOMPARE(Pixel(img, x, y), x <= lastBarColumn ? bar : field);
}

void TestTrayPicture::restrictionInBothStyles_data()
{
    QTest::addColumn<bool>("allowance");
    QTest::addColumn<bool>("throttled");
    QTest::addColumn<bool>("cutOff");
    QTest::addColumn<QColor>("ground");
    QTest::addColumn<QColor>("ink");
    QTest::addColumn<QColor>("barField");
    QTest::newRow("normal") << false << false << false << kWhite << kBlue << kGreen;
    QTest::newRow("throttled") << false << true << false << kYellow << kBlue << kOlive;
    QTest::newRow("cut off") << false << true << true << kRed << kWhite << kMaroon;
    QTest::newRow("allowance left") << true << false << false << kWhite << kBlue << kGreen;
    QTest::newRow("allowance slowed") << true << false << true << kRed << kWhite << kMaroon;
}

void TestTrayPicture::restrictionInBothStyles()
{
    QFETCH(bool, allowance);
    QFETCH(bool, throttled);
    QFETCH(bool, cutOff);
    QFETCH(QColor, ground);
    QFETCH(QColor, ink);
    QFETCH(QColor, barField);
    TickResult r = Level(0.01, throttled, cutOff && !allowance);
    if (allowance) {
        AllowanceFigures a;
        a.Allowance = 100;
        a.Left = cutOff ? 0 : 1;
        a.LevelFraction = a.Left / 100.0;
        a.LevelPercent = static_cast<std::int32_t>(a.Left);
        a.Slowed = cutOff;
        r.Allowance = a;
    }
    const QImage text = DrawTrayPicture(r, true);
    int inked = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const QColor c = Pixel(text, x, y);
            QVERIFY2(c == ground || c == ink, qPrintable(c.name()));
            inked += c == ink;
        }
    QVERIFY(inked > 0);
    QCOMPARE(Pixel(DrawTrayPicture(r, false), 10, 8), barField);
}

void TestTrayPicture::limitOfZeroDrawsAnEmptyBar()
{
    TickResult r; // FapMax 0: the model leaves the fraction at 0
    r.CutOff = true;
    const QImage img = DrawTrayPicture(r, false);
    CheckFrame(img);
    for (int y = 1; y < 15; ++y)
        for (int x = 1; x < 15; ++x) QCOMPARE(Pixel(img, x, y), kGreen);
    const QImage text = DrawTrayPicture(r, true);
    QCOMPARE(text.size(), QSize(16, 16));
}

void TestTrayPicture::textIsCentredAndCut_data()
{
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("text");
    QTest::newRow("100 is wider than the picture") << 1.0 << "100";
    QTest::newRow("two digits") << 0.42 << "42";
    QTest::newRow("one digit") << 0.05 << "5";
    QTest::newRow("negative") << -0.125 << "-13";
}

void TestTrayPicture::textIsCentredAndCut()
{
    QFETCH(double, fraction);
    QFETCH(QString, text);
    const QImage img = DrawTrayPicture(Level(fraction), true);

    // The same text drawn on a wider canvas, 16 pixels in: the picture must be its middle part.
    const QFontMetrics fm(TrayTextFont());
    const int width = fm.horizontalAdvance(text);
    const int x = (16 - width) / 2;
    QImage wide(48, 16, QImage::Format_RGB32);
    wide.fill(kWhite);
    {
        QPainter p(&wide);
        p.setFont(TrayTextFont());
        p.setPen(kBlue);
        p.drawText(16 + x, (16 - fm.height()) / 2 + fm.ascent(), text);
    }
    QCOMPARE(img, wide.copy(16, 0, 16, 16));

    // Only the two colours of a plain bitmap, and some writing in it.
    int blue = 0;
    for (int y = 0; y < 16; ++y)
        for (int xx = 0; xx < 16; ++xx) {
            const QColor c = Pixel(img, xx, y);
            QVERIFY(c == kWhite || c == kBlue);
            blue += c == kBlue;
        }
    QVERIFY(blue > 0);

    if (width > 16) {
        // Started left of the picture, truncated toward zero, and cut on both sides.
        QCOMPARE(x, -((width - 16) / 2));
        QVERIFY(x < 0);
        int cutLeft = 0, cutRight = 0;
        for (int y = 0; y < 16; ++y)
            for (int xx = 0; xx < 16; ++xx) {
                cutLeft += Pixel(wide, xx, y) == kBlue;
                cutRight += Pixel(wide, 32 + xx, y) == kBlue;
            }
        QVERIFY(cutLeft > 0);
        QVERIFY(cutRight > 0);
    }
}

QTEST_MAIN(TestTrayPicture)
#include "tst_traypicture.moc"
