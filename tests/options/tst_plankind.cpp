// The plan's kind on the plan page: which boxes each kind enables, what a saved plan and a plan of
// the catalogue show, and the acceptance that writes [Allowance] or refuses a monthly allowance
// it cannot take, writing nothing.
#include "support/OptionsFixture.h"

#include "monitor/options/PlanKindPage.h"
#include "platform/IniFile.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;

// Drives the real options form over settings files written into the fixture's folder, and checks
// the monthly plan boxes against the bucket's. A test writes its ini files first, because the form
// takes its plan and catalogue from them when it is built. Controls then gives access to the
// form's own boxes and Page to those of the plan kind. Results are read from the boxes, from the
// ini file on disk, from the fixture's reports and from the signal AllowancePlanAccepted, whose
// argument is an AllowancePlan and so needs the metatype declared here to come out of a QVariant.
Q_DECLARE_METATYPE(tarnwick::AllowancePlan)

namespace {

// Looks the kind's boxes up by object name, so renaming a widget in the form breaks these tests.
// The pointers are borrowed from the form and must not be used after it is gone.
struct Page {
    explicit Page(QWidget *form) : Self(form->findChild<PlanKindPage *>())
    {
        // The type to look for is deduced from the pointer passed in, so a widget with the right
        // name but another class is not found either. The pointer is set before the check and is
        // null when the lookup fails.
        auto find = [&](auto *&to, const char *name) {
            to = Self ? form->findChild<std::remove_reference_t<decltype(*to)> *>(QString::fromLatin1(name)) : nullptr;
            QVERIFY2(to, name);
        };
        find(KindBox, "KindBox");
        find(AllowanceEdit, "AllowanceEdit");
        find(BillingDayBox, "BillingDayBox");
        find(UploadsCheck, "UploadsCheck");
        find(FreeHoursCheck, "FreeHoursCheck");
        find(FreeFromEdit, "FreeFromEdit");
        find(FreeToEdit, "FreeToEdit");
        find(TopUpsLabel, "TopUpsLabel");
    }
    PlanKindPage *Self;
    QComboBox *KindBox, *BillingDayBox;
    QLineEdit *AllowanceEdit;
    QCheckBox *UploadsCheck, *FreeHoursCheck;
    QTimeEdit *FreeFromEdit, *FreeToEdit;
    QLabel *TopUpsLabel;
};

QString IniValue(const OptionsFixture &f, const char *section, const char *key)
{
    return IniFile(f.Dir() + QStringLiteral("tarnwick.ini")).ReadString(section, key, QStringLiteral("<none>"));
}

// The fixture's clock, 40000.5, is 6 July 2009 at noon.
const char *const kMonthlySettings = "[System]\nlastshut=40000.5\n"
                                     "[Allowance]\nkind=allowance\nallowance=250\nbillingday=last\nuploads=0\n"
                                     "freehours=23:30-06:00\ntopupcycle=2009-06-30\ntopups=10\n";

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name.
class TestPlanKind : public QObject {
    Q_OBJECT
private slots:
    void kindEnablesItsOwnBoxes_data();
    void kindEnablesItsOwnBoxes();
    void showsTheSavedPlan_data();
    void showsTheSavedPlan();
    void pickingAPlanFillsKindAndFigures();
    void acceptanceWritesTheSectionAndAnnouncesIt();
    void refusesAnAllowanceItCannotTake_data();
    void refusesAnAllowanceItCannotTake();
    void screenshot();
};

void TestPlanKind::kindEnablesItsOwnBoxes_data()
{
    QTest::addColumn<bool>("offPeak");
    QTest::newRow("off-peak unused") << false;
    QTest::newRow("off-peak used") << true;
}

// Goes from bucket to monthly and back within one form, so that a box left in the wrong state by
// either change shows up. Both rows expect the same except for GroupBox7, which follows the
// off-peak setting only while the kind is a bucket.
void TestPlanKind::kindEnablesItsOwnBoxes()
{
    QFETCH(bool, offPeak);
    OptionsFixture f;
    f.Write("tarnwick.ini", QStringLiteral("[System]\nlastshut=40000.5\nuseop=%1\n").arg(offPeak ? 1 : 0));
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);
    QWidget *bucket[] = {ui.Edit5, ui.Edit6, ui.Edit16, ui.Edit11, ui.Button3, ui.CheckBox6};
    QWidget *monthly[] = {page.AllowanceEdit, page.BillingDayBox, page.UploadsCheck, page.FreeHoursCheck};

    // A settings file without the section is a bucket, as every file written before it existed.
    QCOMPARE(page.KindBox->currentText(), QStringLiteral("Recharging bucket"));
    QCOMPARE(page.KindBox->itemText(1), QStringLiteral("Monthly allowance"));
    for (QWidget *w : bucket) QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    for (QWidget *w : monthly) QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    QCOMPARE(ui.GroupBox7->isEnabled(), offPeak);

    page.KindBox->setCurrentIndex(1);
    // The bucket's boxes are greyed but must stay in place: isHidden tells a box that was hidden
    // itself from one that is merely not on screen, as here, where the form is never shown.
    for (QWidget *w : bucket) QVERIFY2(!w->isEnabled() && !w->isHidden(), qPrintable(w->objectName()));
    QVERIFY(!ui.GroupBox7->isEnabled());
    for (QWidget *w : monthly) QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    // The window's times only with the window.
    QVERIFY(!page.FreeFromEdit->isEnabled() && !page.FreeToEdit->isEnabled());
    page.FreeHoursCheck->setChecked(true);
    QVERIFY(page.FreeFromEdit->isEnabled() && page.FreeToEdit->isEnabled());

    page.KindBox->setCurrentIndex(0);
    for (QWidget *w : bucket) QVERIFY2(w->isEnabled(), qPrintable(w->objectName()));
    for (QWidget *w : monthly) QVERIFY2(!w->isEnabled(), qPrintable(w->objectName()));
    // FreeHoursCheck was ticked above and nothing unticks it here, so the time is disabled by the
    // kind alone.
    QVERIFY(!page.FreeFromEdit->isEnabled());
    // The off-peak group is back as its check box says.
    QCOMPARE(ui.GroupBox7->isEnabled(), offPeak);
}

void TestPlanKind::showsTheSavedPlan_data()
{
    QTest::addColumn<QString>("topUpCycle");
    QTest::addColumn<QString>("topUps");
    // Billing on the last day with the clock at 6 July 2009 puts the start of the current cycle at
    // 30 June. Top-ups saved with that date count; those saved with 31 May belong to the cycle
    // that ended on 30 June.
    QTest::newRow("this cycle's") << "2009-06-30" << "10 GB";
    QTest::newRow("an ended cycle's") << "2009-05-31" << "none";
    QTest::newRow("none bought") << "" << "none";
}

void TestPlanKind::showsTheSavedPlan()
{
    QFETCH(QString, topUpCycle);
    QFETCH(QString, topUps);
    OptionsFixture f;
    // Only the date changes between rows and topups=10 stays in the file, so "none" must come from
    // the cycle. The empty row leaves topupcycle with no value.
    f.Write("tarnwick.ini", QString::fromLatin1(kMonthlySettings).replace("2009-06-30", topUpCycle));
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);

    QCOMPARE(page.KindBox->currentText(), QStringLiteral("Monthly allowance"));
    QVERIFY(!ui.Edit5->isEnabled() && page.AllowanceEdit->isEnabled());
    QCOMPARE(page.AllowanceEdit->text(), QStringLiteral("250"));
    QCOMPARE(page.BillingDayBox->currentText(), QStringLiteral("Last day"));
    QVERIFY(!page.UploadsCheck->isChecked());
    QVERIFY(page.FreeHoursCheck->isChecked());
    // The window runs past midnight, so a start later than its end is valid and must be shown as
    // saved.
    QCOMPARE(page.FreeFromEdit->time(), QTime(23, 30));
    QCOMPARE(page.FreeToEdit->time(), QTime(6, 0));
    QCOMPARE(page.TopUpsLabel->text(), topUps);
}

void TestPlanKind::pickingAPlanFillsKindAndFigures()
{
    OptionsFixture f;
    // Plan1 writes its allowance with a decimal comma and Plan2 spells the kind differently from
    // Plan1; both must be understood.
    f.Write("plans.ini", "[General]\nPlansCount=3\n"
                         "[Plan0]\nName=Bucket\nRecharge=6\nMax=138\nThrottle=92\n"
                         "[Plan1]\nName=Monthly\nKind=allowance\nAllowance=100,5\nBillingDay=15\nUploads=0\n"
                         "FreeHours=02:00-08:00\n"
                         "[Plan2]\nName=Bare\nKind=Monthly\n");
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\n");
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the signal is sent by hand.
    auto pick = [&](int index) {
        ui.ComboBox1->setCurrentIndex(index);
        emit ui.ComboBox1->activated(index);
    };
    // Taken before any plan is picked, as the figure a monthly plan must leave alone.
    const QString recharge = ui.Edit5->text();

    pick(1);
    QCOMPARE(page.KindBox->currentText(), QStringLiteral("Monthly allowance"));
    QCOMPARE(page.AllowanceEdit->text(), QStringLiteral("100.5"));
    QCOMPARE(page.BillingDayBox->currentText(), QStringLiteral("15"));
    QVERIFY(!page.UploadsCheck->isChecked());
    QVERIFY(page.FreeHoursCheck->isChecked());
    QCOMPARE(page.FreeFromEdit->time(), QTime(2, 0));
    QCOMPARE(page.FreeToEdit->time(), QTime(8, 0));
    // The catalogue gives a monthly plan no bucket figures: the bucket's boxes keep theirs.
    QCOMPARE(ui.Edit5->text(), recharge);
    QVERIFY(!ui.Edit5->isEnabled());

    // A plan of that kind without figures shows the defaults.
    pick(2);
    // Plan1's 100.5 was in the box until now, so an empty box shows that the pick cleared it and
    // that "Monthly" was taken as the monthly kind.
    QCOMPARE(page.AllowanceEdit->text(), QString());
    QCOMPARE(page.BillingDayBox->currentText(), QStringLiteral("1"));
    QVERIFY(page.UploadsCheck->isChecked());
    QVERIFY(!page.FreeHoursCheck->isChecked());

    // A plan without a kind is a bucket, filled as always; the monthly boxes keep what they hold.
    page.AllowanceEdit->setText("42");
    pick(0);
    QCOMPARE(page.KindBox->currentText(), QStringLiteral("Recharging bucket"));
    QCOMPARE(ui.Edit5->text(), QStringLiteral("6"));
    QCOMPARE(ui.Edit6->text(), QStringLiteral("138"));
    QVERIFY(ui.Edit5->isEnabled());
    QCOMPARE(page.AllowanceEdit->text(), QStringLiteral("42"));
}

// Follows one form through two acceptances, first as a monthly plan and then as a bucket, so the
// second starts from what the first saved.
void TestPlanKind::acceptanceWritesTheSectionAndAnnouncesIt()
{
    OptionsFixture f;
    f.Write("tarnwick.ini", kMonthlySettings);
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);
    QSignalSpy announced(&form, &TfrmMain::AllowancePlanAccepted);
    form.show();
    ui.ListBox1->setCurrentRow(1);
    // The blanks are trimmed and the comma becomes a point: this is saved as 12.5.
    page.AllowanceEdit->setText(" 12,5 ");
    // The list counts from 0 and the days from 1, so index 27 is day 28.
    page.BillingDayBox->setCurrentIndex(27);
    page.UploadsCheck->setChecked(true);
    // Only the start changes; the end keeps the loaded 06:00, which gives 22:00-06:00 in the file.
    page.FreeFromEdit->setTime(QTime(22, 0));
    // A top-up bought while the dialog was open (saved by the window) is kept.
    IniFile bought(f.Dir() + "tarnwick.ini");
    // The form was built when the file said 10. Finding 15 afterwards shows that acceptance does
    // not write back the top-ups it loaded.
    bought.SetString("Allowance", "topups", "15");
    bought.Save();

    ui.Button1->click();

    QVERIFY(f.Reports.isEmpty());
    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(!form.isVisible());
    const char *const expected[][2] = {{"kind", "allowance"}, {"allowance", "12.5"},       {"billingday", "28"},
                                       {"uploads", "1"},      {"freehours", "22:00-06:00"}, {"topupcycle", "2009-06-30"},
                                       {"topups", "15"}};
    for (const auto &row : expected) QCOMPARE(IniValue(f, "Allowance", row[0]), QString::fromLatin1(row[1]));
    QCOMPARE(IniValue(f, "System", "adapter"), QStringLiteral("1")); // the form's own keys as before

    QCOMPARE(announced.size(), 1);
    const auto plan = announced.at(0).at(0).value<AllowancePlan>();
    // Listeners must get the same plan that a fresh load of the folder gives, so the announcement
    // and the file cannot drift apart.
    QCOMPARE(plan, LoadAllowancePlan(f.Dir()));

    // Back to a bucket: the kind is written, the monthly figures kept for a later change back.
    form.show();
    page.KindBox->setCurrentIndex(0);
    page.FreeHoursCheck->setChecked(false);
    ui.Button1->click();
    QCOMPARE(IniValue(f, "Allowance", "kind"), QStringLiteral("bucket"));
    QCOMPARE(IniValue(f, "Allowance", "allowance"), QStringLiteral("12.5"));
    QCOMPARE(IniValue(f, "Allowance", "freehours"), QString());
    QCOMPARE(announced.size(), 2);
    QCOMPARE(announced.at(1).at(0).value<AllowancePlan>().Kind, PlanKind::Bucket);
}

void TestPlanKind::refusesAnAllowanceItCannotTake_data()
{
    QTest::addColumn<QString>("allowance");
    QTest::addColumn<QTime>("freeTo");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("bucketKeeps"); // the allowance a bucket then keeps
    const QString gb = QStringLiteral("The monthly allowance must be a number of gigabytes greater than 0");
    QTest::newRow("0 GB") << "0" << QTime(6, 0) << gb << "250";
    QTest::newRow("0,0 GB") << "0,0" << QTime(6, 0) << gb << "250";
    QTest::newRow("empty") << "" << QTime(6, 0) << gb << "250";
    QTest::newRow("not a number") << "100 GB" << QTime(6, 0) << gb << "250";
    QTest::newRow("negative") << "-5" << QTime(6, 0) << gb << "250";
    // The saved window begins at 23:30, so an end of 23:30 gives it no length. The allowance of
    // 100 is valid here, which is why a bucket keeps 100 and not the 250 from the file.
    QTest::newRow("free hours of no length") << "100" << QTime(23, 30)
                                             << QStringLiteral("The free hours must end at another time than they begin.")
                                             << "100";
}

// Each row is refused once as a monthly plan, then accepted unchanged as a bucket in the same
// form. This shows that a refusal leaves the dialog usable.
void TestPlanKind::refusesAnAllowanceItCannotTake()
{
    QFETCH(QString, allowance);
    QFETCH(QTime, freeTo);
    QFETCH(QString, message);
    QFETCH(QString, bucketKeeps);
    OptionsFixture f;
    f.Write("tarnwick.ini", kMonthlySettings);
    TfrmMain form(f.Options());
    Controls ui(&form);
    Page page(&form);
    QSignalSpy announced(&form, &TfrmMain::AllowancePlanAccepted);
    form.show();
    // Starts on another tab than the plan page, so that the check of the current page below proves
    // the refusal switched to it.
    ui.PageControl1->setCurrentIndex(0);
    ui.ListBox1->setCurrentRow(0);
    page.AllowanceEdit->setText(allowance);
    page.FreeToEdit->setTime(freeTo);
    // Read after the boxes are edited and just before the click, so the comparison covers the
    // acceptance alone.
    const QString before = f.Read("tarnwick.ini");

    ui.Button1->click();

    QCOMPARE(f.Reports.size(), 1);
    // Only the beginning is compared, so a report may go on after this text.
    QVERIFY2(f.Reports.first().startsWith(message), qPrintable(f.Reports.first()));
    QCOMPARE(f.Read("tarnwick.ini"), before);
    QCOMPARE(announced.size(), 0);
    QVERIFY(form.isVisible());
    QVERIFY(form.State.CaptureNotStarted);
    QCOMPARE(ui.PageControl1->currentWidget(), page.Self->parentWidget()); // the plan page, to put it right

    // The same text under a bucket is no monthly allowance to refuse.
    page.KindBox->setCurrentIndex(0);
    ui.Button1->click();
    // Still the one report from the refusal, while the spy now has its first announcement.
    QCOMPARE(f.Reports.size(), 1);
    QCOMPARE(announced.size(), 1);
    QCOMPARE(IniValue(f, "Allowance", "kind"), QStringLiteral("bucket"));
    // Text that is no valid allowance is not written under a bucket either: the saved 250 stays. A
    // valid figure replaces it.
    QCOMPARE(IniValue(f, "Allowance", "allowance"), bucketKeeps);
}

// Refreshes docs/screenshots/options-plan-kind.png when TARNWICK_SCREENSHOTS names the folder.
void TestPlanKind::screenshot()
{
    const QString out = qEnvironmentVariable("TARNWICK_SCREENSHOTS");
    if (out.isEmpty()) QSKIP("set TARNWICK_SCREENSHOTS to a folder to take the screenshot");
    OptionsFixture f;
    QFile plans(QStringLiteral(TARNWICK_SOURCE_DIR "/monitor/options/plans.ini"));
    QVERIFY(plans.open(QIODevice::ReadOnly));
    f.Write("plans.ini", QString::fromUtf8(plans.readAll()));
    // The sample's monthly plan, as its acceptance saved it, with a top-up bought this cycle.
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\nPlan=5\nfaprecharge=6144\nfapmaxonp=144703488\ntsht=96468992\n"
                            "[Allowance]\nkind=allowance\nallowance=100\nbillingday=1\nuploads=1\n"
                            "freehours=02:00-08:00\ntopupcycle=2009-07-01\ntopups=10\n");
    TfrmMain form(f.Options());
    form.show();
    Controls(&form).PageControl1->setCurrentIndex(1);
    // Lets pending layout and paint events run before the form is grabbed.
    QCoreApplication::processEvents();
    QVERIFY(form.grab().save(out + QStringLiteral("/options-plan-kind.png")));
}

QTEST_MAIN(TestPlanKind)
#include "tst_plankind.moc"
