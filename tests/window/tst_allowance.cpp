// The monitor window and the tray for a monthly allowance: the texts a tick's allowance figures
// write, the bucket's window given back exactly, the top-up from the menus and its dialog, and
// the tray picture of the allowance's left share. With TARNWICK_SCREENSHOT_DIR set the window in
// allowance terms is written there as monthly-allowance.png.
#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Formats.h"
#include "monitor/window/AllowanceView.h"
#include "monitor/window/TopUpDialog.h"
#include "monitor/window/TrayPicture.h"
#include "support/WindowFixture.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <cmath>

using namespace tarnwick;
using tarnwick::test::Text;
using tarnwick::test::WindowFixture;

// Hands made-up allowance figures to the window and the tray picture and compares the result with
// exact texts, colours and pixels. Normal() and Slowed() are the base states; table rows copy one
// and change the fields they are about, and WithAllowance() wraps them into a tick for ShowTick()
// or DrawTrayPicture(). Two of the tests put contradicting bucket figures into the same tick, so
// that a widget reading the wrong source is caught. The menu test instead sets a real plan and
// lets the model work out the figures. The registration here lets the figures be a column of a
// test table.
Q_DECLARE_METATYPE(tarnwick::AllowanceFigures)

namespace {

const QColor kLime(0, 255, 0), kYellow(255, 255, 0), kRed(255, 0, 0), kGreen(0, 128, 0);
// A decimal gigabyte of 1,000,000,000 bytes: the 54880000000 bytes below are expected on screen as
// 54.88 GB.
constexpr std::int64_t GB = kBytesPerGb;

double At(int year, int month, int day, int hour = 0, int minute = 0)
{
    return ToDateTimeValue(QDateTime(QDate(year, month, day), QTime(hour, minute)));
}

// The 13th of a cycle of 100 GB that began on 1 December: 54.88 GB used, 12 days to go.
AllowanceFigures Normal()
{
    AllowanceFigures a;
    a.CycleStart = At(2026, 12, 1);
    a.CycleEnd = At(2027, 1, 1);
    a.CountedSince = a.CycleStart;
    a.Allowance = 100 * GB;
    a.Used = 54880000000;
    a.Left = a.Allowance - a.Used;
    a.DaysLeft = 12;
    // The 45.12 GB left spread over 12 days, so Left, DaysLeft and this value have to be changed
    // together if the texts are to agree.
    a.DailyBudget = 3760000000;
    // 1.20 of 3.76 GB is 31.9 percent and the expected text says 31%, so the number also pins that
    // the share is cut down, not rounded.
    a.UsedToday = 1200000000;
    a.Projected = 112400000000;
    a.RunOutAt = At(2026, 12, 28, 15);
    // 1 hour, 2 minutes and 5 seconds, expected as 01:02:05. It has its own row and field, apart
    // from RunOutAt, whose date is put behind the projected use.
    a.TimeToRunOutSeconds = 3725;
    a.LevelFraction = double(a.Left) / double(a.Allowance);
    a.LevelPercent = 45;
    return a;
}

// The state after the allowance is used up: 3 GB over it, yet Left is 0 and not minus 3 GB. What
// has no meaning any more is an empty optional, which the window writes as a dash or leaves out.
AllowanceFigures Slowed()
{
    AllowanceFigures a = Normal();
    a.Used = 103 * GB;
    a.Left = 0;
    a.Slowed = true;
    a.DailyBudget = 0;
    a.UsedToday = 2 * GB;
    a.Projected = 150 * GB;
    a.RunOutAt.reset();
    a.TimeToRunOutSeconds.reset();
    a.LevelFraction = 0.0;
    a.LevelPercent = 0;
    return a;
}

TickResult WithAllowance(const AllowanceFigures &a)
{
    TickResult r;
    r.Allowance = a;
    return r;
}

QLabel *Label(TfrmGui &gui, const char *name) { return gui.findChild<QLabel *>(QLatin1String(name)); }

// Hidden actions are listed like the shown ones, so a test that cares about visibility has to ask
// the action itself. The ampersands of the shortcuts stay in the texts.
QStringList Captions(const QList<QAction *> &actions)
{
    QStringList out;
    for (QAction *a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

QMenu *ToolsMenu(TfrmGui &gui)
{
    for (QAction *menu : gui.menuBar()->actions())
        if (menu->menu() && menu->menu()->objectName() == QLatin1String("Toola1")) return menu->menu();
    return nullptr;
}

// Everything a label of the window shows: text, place, font, colour, whether it is shown.
QStringList Labels(TfrmGui &gui)
{
    QStringList out;
    for (QLabel *l : gui.findChildren<QLabel *>()) {
        const QRect g = l->geometry();
        // isHidden() asks for the label's own state; isVisible() would be false for each label as
        // long as the window is not shown. The geometry is part of the line because the level bar
        // tells its value by its width.
        out << QStringLiteral("%1 '%2' %3,%4 %5x%6 %7 %8 %9")
                   .arg(l->objectName(), l->text())
                   .arg(g.x())
                   .arg(g.y())
                   .arg(g.width())
                   .arg(g.height())
                   .arg(l->font().toString(), l->palette().color(QPalette::WindowText).name())
                   .arg(l->isHidden() ? QStringLiteral("hidden") : QStringLiteral("shown"));
    }
    return out;
}

} // namespace

class TestAllowance : public QObject {
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void backToABucketRestoresTheWindow();
    void topUpFromTheMenus();
    void topUpDialogTakesOnlyAPositiveAmount_data();
    void topUpDialogTakesOnlyAPositiveAmount();
    void trayPicture_data();
    void trayPicture();
    void screenshot();
};

void TestAllowance::texts_data()
{
    QTest::addColumn<AllowanceFigures>("figures");
    QTest::addColumn<QStringList>("expected"); // label=text
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("tip");

    const QStringList captions{"Label1=Used this cycle:", "Label3=Allowance left:", "Label13=Days left in cycle:",
                               "Label38=Daily budget:",   "Label35=Used today:",    "Label16=Time to run out:",
                               "Label18=Projected use:"};
    QTest::newRow("normal") << Normal()
                            << captions + QStringList{"Label2=54.88 GB", "Label4=45.12 GB / 100.00 GB", "Label12=45%",
                                                      "Label10=none", "Label14=12 (renews 2027-01-01)",
                                                      "Label36=3.76 GB", "Label37=1.20 GB (31% of budget)",
                                                      "Label15=01:02:05", "Label17=112.40 GB, out 2026-12-28",
                                                      "CountedSince=Counted since 2026-12-01 00:00"}
                            << kLime << "Tarnwick: 45% of the monthly allowance left\nUsed 54.88 GB, left 45.12 GB\nRestrictions: none\n12 days left";
    // A budget of 0 leaves nothing to take a share of, so Label37 drops its percentage. Without
    // RunOutAt the projection stands alone, with no date after it.
    QTest::newRow("slowed: used up, no budget, nothing to run out")
        << Slowed()
        << QStringList{"Label2=103.00 GB", "Label4=0.00 GB / 100.00 GB", "Label12=0%", "Label10=Slowed",
                       "Label36=0.00 GB", "Label37=2.00 GB", "Label15=-", "Label17=150.00 GB"}
        << kRed << "Tarnwick: 0% of the monthly allowance left\nUsed 103.00 GB, left 0.00 GB\nRestrictions: Slowed\n12 days left";

    AllowanceFigures free = Normal();
    free.FreeHours = true;
    free.TimeToRunOutSeconds.reset();
    QTest::newRow("free hours")
        << free
        << QStringList{"Label10=none", "Label15=-",
                       QStringLiteral("CountedSince=Free hours now \u00b7 counted since 2026-12-01 00:00")}
        << kLime << "Tarnwick: 45% of the monthly allowance left\nUsed 54.88 GB, left 45.12 GB\nRestrictions: none (free hours)\n12 days left";

    AllowanceFigures fresh = Normal();
    fresh.CountedSince = At(2026, 12, 13, 11, 30);
    fresh.Projected.reset();
    fresh.RunOutAt.reset();
    QTest::newRow("counting began today: no projection yet")
        << fresh << QStringList{"Label17=-", "CountedSince=Counted since 2026-12-13 11:30"} << kLime
        << "Tarnwick: 45% of the monthly allowance left\nUsed 54.88 GB, left 45.12 GB\nRestrictions: none\n12 days left";

    // The top-up raises the total and what is left by the same 10 GB: 100 to 110 and 45.12 to
    // 55.12. The percentage keeps Normal()'s 45, and the tooltip still says 45%, because the
    // window prints the percentage it is given and does not work it out.
    AllowanceFigures topUp = Normal();
    topUp.TopUps = 10 * GB;
    topUp.Allowance += topUp.TopUps;
    topUp.Left += topUp.TopUps;
    QTest::newRow("a top-up is part of the allowance") << topUp << QStringList{"Label4=55.12 GB / 110.00 GB"}
                                                       << kLime
                                                       << "Tarnwick: 45% of the monthly allowance left\nUsed 54.88 GB, left 55.12 GB\nRestrictions: none\n12 days left";
}

void TestAllowance::texts()
{
    QFETCH(AllowanceFigures, figures);
    QFETCH(QStringList, expected);
    QFETCH(QColor, colour);
    QFETCH(QString, tip);
    WindowFixture f;
    TickResult r = WithAllowance(figures);
    // The bucket's own figures say otherwise; the allowance's win.
    r.CutOff = r.Throttled = true;
    f.gui->ShowTick(r);

    for (const QString &pair : expected) {
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        QCOMPARE(name + QLatin1Char('=') + Text(*f.gui, name.toLatin1().constData()), pair);
    }
    QVERIFY(!Label(*f.gui, "CountedSince")->isHidden());
    QCOMPARE(Label(*f.gui, "Label10")->palette().color(QPalette::WindowText), colour);
    QCOMPARE(Label(*f.gui, "Label5")->palette().color(QPalette::Window), colour);
    // 233 pixels is the bar at a full level. The expected width comes from the figures' own
    // method, so this checks that the window uses it, not the arithmetic inside.
    QCOMPARE(Label(*f.gui, "Label5")->width(), figures.LevelBarWidth(233));
    QCOMPARE(f.gui->TrayIcon1->toolTip(), tip);
}

void TestAllowance::backToABucketRestoresTheWindow()
{
    WindowFixture f;
    f.Tick();
    const QStringList bucket = Labels(*f.gui);
    const QStringList popup = Captions(f.gui->PopupMenu1->actions());
    const QStringList tools = Captions(ToolsMenu(*f.gui)->actions());

    TickResult slowed = WithAllowance(Slowed());
    slowed.Now = f.now;
    f.gui->ShowTick(slowed);
    // Without this the comparison at the end would also pass if the allowance tick had changed
    // nothing.
    QVERIFY(Labels(*f.gui) != bucket);
    QVERIFY(Captions(f.gui->PopupMenu1->actions()).contains(QStringLiteral("&Add top-up...")));
    QVERIFY(Captions(ToolsMenu(*f.gui)->actions()).contains(QStringLiteral("&Add top-up...")));
    // The bucket's resets are not offered: an allowance has no level to reset.
    for (QAction *a : f.gui->PopupMenu1->actions())
        if (a->text().remove(QLatin1Char('&')).startsWith(QLatin1String("Reset")))
            QVERIFY2(!a->isVisible(), qPrintable(a->text()));

    f.Tick();
    QCOMPARE(Labels(*f.gui), bucket);
    QCOMPARE(Captions(f.gui->PopupMenu1->actions()), popup);
    QCOMPARE(Captions(ToolsMenu(*f.gui)->actions()), tools);
    QVERIFY(!f.gui->TrayIcon1->toolTip().contains(QStringLiteral("allowance")));
    QVERIFY(f.gui->findChild<QAction *>("Resetallcounters1")->isVisible());
    QVERIFY(f.gui->findChild<QAction *>("Resetdownloadedsofar1")->isVisible());
}

void TestAllowance::topUpFromTheMenus()
{
    WindowFixture f; // 13 March 2023, noon
    AllowancePlan plan;
    plan.Kind = PlanKind::MonthlyAllowance;
    plan.AllowanceBytes = 100 * GB;
    plan.BillingDay = 1;
    f.gui->Allowance.SetPlan(plan);
    std::optional<std::int64_t> answer;
    int asked = 0;
    // Takes the place of the dialog. The captures are references, so the test changes the next
    // answer by assigning to it; an empty answer means cancelled.
    f.gui->SetTopUpAsk([&] {
        ++asked;
        return answer;
    });
    QSignalSpy added(f.gui.get(), &TfrmGui::TopUpAdded);
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label4"), QStringLiteral("100.00 GB / 100.00 GB"));

    QAction *item = nullptr;
    for (QAction *a : f.gui->PopupMenu1->actions())
        if (a->text() == QLatin1String("&Add top-up...")) item = a;
    QVERIFY(item && item->isEnabled());

    item->trigger(); // cancelled
    QCOMPARE(asked, 1);
    QCOMPARE(added.count(), 0);
    QCOMPARE(f.gui->Allowance.Plan(), plan);

    answer = 5 * GB;
    item->trigger();
    QCOMPARE(added.count(), 1);
    const auto saved = added.at(0).at(0).value<AllowancePlan>();
    QCOMPARE(saved, f.gui->Allowance.Plan());
    QCOMPARE(saved.TopUpBytes, 5 * GB);
    // The top-up is tied to the cycle it was bought in: on 13 March with billing day 1 that cycle
    // began on 1 March. It is stored beside AllowanceBytes, which stays at 100 GB.
    QCOMPARE(saved.TopUpCycle, QDate(2023, 3, 1));
    QCOMPARE(saved.AllowanceBytes, 100 * GB);

    // The next tick shows it, and what is left went up.
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label4"), QStringLiteral("105.00 GB / 105.00 GB"));
    // Image1 is the sign for a risen level and Image3 the one for no change; the rise from 100 to
    // 105 GB has to count as one.
    QVERIFY(!Label(*f.gui, "Image1")->isHidden());
    QVERIFY(Label(*f.gui, "Image3")->isHidden());

    // A plan that is a bucket takes none, even while allowance figures are shown.
    f.gui->Allowance.SetPlan(AllowancePlan{});
    f.gui->ShowTick(WithAllowance(Normal()));
    QVERIFY(!item->isEnabled());
    // Called directly, since trigger() on a disabled action does nothing: the handler itself must
    // turn the request down before it asks for an amount.
    f.gui->AddTopUp1Click();
    QCOMPARE(asked, 2);
    QCOMPARE(added.count(), 1);
}

void TestAllowance::topUpDialogTakesOnlyAPositiveAmount_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("bytes"); // 0: refused
    QTest::newRow("whole") << "10" << qint64(10 * GB);
    QTest::newRow("decimal comma, blanks") << " 2,5 " << qint64(2500000000);
    QTest::newRow("zero") << "0" << qint64(0);
    // A tenth of a byte: above 0 as typed, but 0 once rounded to whole bytes, so the check has to
    // look at the rounded amount.
    QTest::newRow("rounds to no byte") << "0.0000000001" << qint64(0);
    QTest::newRow("negative") << "-3" << qint64(0);
    QTest::newRow("with unit") << "10 GB" << qint64(0);
    QTest::newRow("empty") << "" << qint64(0);
    QTest::newRow("beyond a million GB") << "1000001" << qint64(0);
}

void TestAllowance::topUpDialogTakesOnlyAPositiveAmount()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);
    TTopUpDialog dialog;
    dialog.SetAmountText(text);
    dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    if (bytes != 0) {
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.Bytes(), std::optional<std::int64_t>(bytes));
        QVERIFY(dialog.Message().isEmpty());
    } else {
        // A dialog's result is Rejected before it has been closed as well, so the empty Bytes()
        // and the message are what show the refusal.
        QCOMPARE(dialog.result(), int(QDialog::Rejected)); // still open, nothing accepted
        QVERIFY(!dialog.Bytes());
        QVERIFY(dialog.Message().contains(QStringLiteral("greater than 0")));
        dialog.SetAmountText(QStringLiteral("1"));
        QVERIFY(dialog.Message().isEmpty());
    }
}

void TestAllowance::trayPicture_data()
{
    QTest::addColumn<AllowanceFigures>("figures");
    QTest::addColumn<int>("lastBarColumn");
    QTest::addColumn<QColor>("bar");
    QTest::addColumn<QColor>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("45% left: columns 0 to 6") << Normal() << 6 << kLime << kGreen << "45";
    AllowanceFigures full = Normal();
    full.LevelFraction = 1.0;
    full.LevelPercent = 100;
    QTest::newRow("untouched") << full << 15 << kLime << kGreen << "100";
    // Used up: red as a cut-off, over the whole picture.
    QTest::newRow("slowed: red") << Slowed() << 0 << kRed << QColor(128, 0, 0) << "0";
    AllowanceFigures none = Normal();
    // The fraction and the percentage still say 0.4512 and 45. The picture must come out empty
    // because of the 0 alone.
    none.Allowance = 0;
    QTest::newRow("no allowance set: empty") << none << -1 << kLime << kGreen << "0";
}

void TestAllowance::trayPicture()
{
    QFETCH(AllowanceFigures, figures);
    QFETCH(int, lastBarColumn);
    QFETCH(QColor, bar);
    QFETCH(QColor, field);
    QFETCH(QString, text);
    // The bucket's figures of the same tick point elsewhere: a cut-off, a full bucket.
    TickResult r = WithAllowance(figures);
    r.FapMax = 96888422;
    r.LevelFraction = 0.9;
    r.LevelPercent = 90;
    r.CutOff = r.Throttled = true;

    const QImage img = DrawTrayPicture(r, false);
    for (int y = 1; y < 15; ++y)
        for (int x = 1; x < 15; ++x) QCOMPARE(img.pixelColor(x, y), x <= lastBarColumn ? bar : field);

    // The text style draws the allowance's percentage, as the bucket's own would be drawn.
    TickResult same;
    same.FapMax = 1;
    same.LevelPercent = text.toInt();
    same.CutOff = figures.Slowed;
    QCOMPARE(DrawTrayPicture(r, true), DrawTrayPicture(same, true));
}

void TestAllowance::screenshot()
{
    QString folder = qEnvironmentVariable("TARNWICK_SCREENSHOT_DIR");
    // Removed again with its files when the test ends, so without the variable the picture is
    // still drawn and saved but leaves nothing behind.
    QTemporaryDir temp;
    if (folder.isEmpty()) folder = temp.path();
    QVERIFY(QDir().mkpath(folder));

    WindowFixture f;
    f.gui->Timer1->stop();
    f.gui->ApplyAutoAxis(false);
    f.gui->SetStatusText(QStringLiteral("You have the latest version of Tarnwick"));
    f.gui->show();
    TickResult last;
    QObject::connect(f.gui->Ticks, &TickBus::Ticked, [&last](const TickResult &r) { last = r; });
    // A minute of satellite-like traffic for the speeds and the chart.
    for (int i = 0; i < 60; ++i) {
        // Stays between 15,000 and 123,000 bytes, so no second is negative. For i = 0 it is 60,000
        // down and 4,000 up, which makes 42 + 50 = 92 packets.
        const auto down = static_cast<std::int32_t>(60000 + 45000 * std::sin(i / 6.0) + (i % 7) * 3000);
        const auto up = static_cast<std::int32_t>(2500 + 1500 * std::cos(i / 4.0));
        f.Traffic(down, up, down / 1400 + up / 80);
        f.Tick();
    }
    last.Allowance = Normal();
    f.gui->ShowTick(last);
    f.gui->findChild<QLabel *>("Label27")->setText(QStringLiteral("612"));
    const QImage shot = f.gui->grab().toImage();
    // grab() gives device pixels, so the size holds at a pixel ratio of 1.
    QCOMPARE(shot.size(), QSize(465, f.gui->WindowHeight(true)));
    QVERIFY(shot.save(QDir(folder).filePath(QStringLiteral("monthly-allowance.png"))));
}

QTEST_MAIN(TestAllowance)
#include "tst_allowance.moc"
