// The options form on its own: what it shows after loading, the address lists, the plan page,
// the validation, the conversions of the acceptance with their silent stop, and the writes.
#include "support/OptionsFixture.h"

#include "monitor/accounting/Credit.h"
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "monitor/options/Mainunit.h"
#include "platform/IniFile.h"

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace tarnwick;
using tarnwick::test::Controls;
using tarnwick::test::OptionsFixture;
using tarnwick::test::Items;

namespace {

// Serves the combo boxes beside the fixture's Items, which the tests call with list boxes. The
// texts come back in row order, so one comparison covers number, order and wording.
QStringList Items(const QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

QString IniValue(const OptionsFixture &f, const QString &section, const QString &key)
{
    return IniFile(f.Dir() + QStringLiteral("tarnwick.ini")).ReadString(section, key, QStringLiteral("<none>"));
}

} // namespace

// Qt Test runs the slots in the order declared here; a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Each test builds its own OptionsFixture
// first and the form after it, so the form is destroyed first, while the fixture it was given
// still exists.
class TestMainunit : public QObject {
    Q_OBJECT
private slots:
    void showsDefaultsWithoutSettingsFile();
    void showsEveryCaptionExactly_data();
    void showsEveryCaptionExactly();
    void listsDevicesAndSelectsRememberedAdapter_data();
    void listsDevicesAndSelectsRememberedAdapter();
    void addsAddresses_data();
    void addsAddresses();
    void keepsListsIndependentAndDeletes();
    void fillsFromPlanCatalogue();
    void maxAndOffPeakGroup();
    void validatesBeforeAnything_data();
    void validatesBeforeAnything();
    void convertsFigures_data();
    void convertsFigures();
    void stopsSilentlyAtFirstBadFigure_data();
    void stopsSilentlyAtFirstBadFigure();
    void acceptanceWritesTakesAndStartsOnce();
    void pagesAreAcceptedAfterTheFormInTheirOrder();
    void unwritableSettingsNeverStartCounting();
    void cancelBeforeAndAfterFirstAcceptance();
    void historyLengthInTheLocalesDigits_data();
    void historyLengthInTheLocalesDigits();
    void adapterListKeepsItsOneChoice();
    void remembersAdapterByName_data();
    void remembersAdapterByName();
    void savesTheLevelWhileTheStartMessageIsOpen();
};

// No settings file is written here, so what the controls show is the form's defaults. Other tests
// lean on these values: 4 KB/s, 92.4 MB and 61.6 MB return there as 4096, 96888422 and 64592281
// bytes.
void TestMainunit::showsDefaultsWithoutSettingsFile()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);

    QCOMPARE(form.windowTitle(), QStringLiteral("Tarnwick - Options"));
    QCOMPARE(ui.PageControl1->count(), 5);
    QCOMPARE(ui.PageControl1->tabText(0), QStringLiteral("Network settings"));
    QCOMPARE(ui.PageControl1->tabText(1), QStringLiteral("Direcway settings"));
    QCOMPARE(ui.PageControl1->tabText(2), QStringLiteral("Cosmetic and others"));
    QCOMPARE(ui.PageControl1->tabText(3), QStringLiteral("IPv6")); // the added page, after the three
    QCOMPARE(ui.PageControl1->tabText(4), QStringLiteral("Alerts"));
    QCOMPARE(ui.PageControl1->currentWidget(), ui.TabSheet2);

    QCOMPARE(ui.Edit5->text(), QStringLiteral("4"));
    // Shown without the float's noise (saved exactly as before).
    QCOMPARE(ui.Edit6->text(), QStringLiteral("92.4"));
    QCOMPARE(ui.Edit16->text(), QStringLiteral("61.6"));
    QCOMPARE(ui.Edit11->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit17->text(), QStringLiteral("255"));
    QCOMPARE(ui.DateTimePicker1->text(), QStringLiteral("00:00"));
    QCOMPARE(ui.DateTimePicker2->text(), QStringLiteral("00:00"));
    QCOMPARE(ui.Edit13->text(), QStringLiteral("10"));
    QCOMPARE(ui.Edit14->text(), QStringLiteral("64"));
    QCOMPARE(ui.Edit15->text(), QStringLiteral("32"));
    QCOMPARE(ui.CSpinEdit1->value(), 60);
    QCOMPARE(ui.TrackBar1->value(), 255);
    QVERIFY(ui.RadioButton1->isChecked());
    QVERIFY(ui.CheckBox5->isChecked());
    QVERIFY(ui.CheckBox1->isChecked());
    QVERIFY(!ui.CheckBox6->isChecked());
    // The group follows CheckBox6 and starts disabled, although Edit17 inside the off-peak
    // settings already shows its 255.
    QVERIFY(!ui.GroupBox7->isEnabled());
    QVERIFY(ui.ListBox1->selectedItems().isEmpty());
    QVERIFY(ui.ListBox1->isEnabled());

    // A first start says nothing about the unknown time of last use; it still rules out the
    // automatic acceptance. With a settings file the message is told during loading.
    QVERIFY(f.Messages.isEmpty());
    {
        // This file exists but has no lastshut entry, which is what makes the time of last use
        // unknown and brings the message. The inner block ends this second form before the checks
        // on the first one go on.
        OptionsFixture g;
        g.Write("tarnwick.ini", "[System]\nfapbytes=0\n");
        TfrmMain known(g.Options());
        QCOMPARE(g.Messages, QStringList{QString::fromUtf8(kLastUseUnknownTitle) + ": " + QString::fromUtf8(kLastUseUnknownText)});
    }
    QVERIFY(!form.LastUseKnown());
    QVERIFY(form.State.CaptureNotStarted);
    QVERIFY(form.State.FirstActivation);
    // The pointer stays null until an acceptance has succeeded; together with CaptureNotStarted it
    // tells that no counting runs.
    QVERIFY(!form.SniffThread);

    // Timer2 drives the saving of the level and runs from construction, before anything is
    // accepted. Timer1 has its interval of 1 ms set but must not be running yet.
    QVERIFY(form.Timer2->isActive());
    QCOMPARE(form.Timer2->interval(), 10000);
    QVERIFY(!form.Timer1->isActive());
    QCOMPARE(form.Timer1->interval(), 1);
    // The size depends on the font in use, so in general this is a lower bound; the exact size is
    // compared just for the one font named below.
    QVERIFY(form.width() >= 536 && form.height() >= 466);
    // With Arial's metrics the pages fit the designed client area.
    if (QFontInfo(form.font()).family() == QStringLiteral("Liberation Sans")) QCOMPARE(form.size(), QSize(536, 466));
    for (QPushButton *add : {ui.BitBtn1, ui.BitBtn3, ui.BitBtn5}) QVERIFY(!add->icon().isNull());
    for (QPushButton *remove : {ui.BitBtn2, ui.BitBtn4}) QVERIFY(!remove->icon().isNull());
}

// The first column is the object name by which the test finds the control, so renaming a control
// breaks its row even when the caption is unchanged.
void TestMainunit::showsEveryCaptionExactly_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("caption");
    // The ampersands belong to the expected text: they mark the shortcut letter, and text()
    // returns them. Moving a shortcut, say from "Add ne&w IP" to another letter, therefore fails
    // its row.
    const char *const captions[][2] = {
        {"GroupBox1", "Please select the device corresponding to your Direcway connection from the list below"},
        {"GroupBox2", "IP Address in your LAN"},
        {"Label4", "Add new IP"},
        {"BitBtn1", "&Add new IP"},
        {"BitBtn2", "&Delete selected IP"},
        {"CheckBox5", "Use all 192.168.*.* IPs as LAN"},
        {"Button4", "&See my public IP"},
        {"BitBtn5", "Add my &public IP"},
        {"Label1", "Add new IP"},
        {"BitBtn3", "Add ne&w IP"},
        {"BitBtn4", "D&elete selected IP"},
        {"GroupBox3", "Auto fill from plan ( please select plan from list below )"},
        {"Label2", "FAP recharge rate in KB/s:"},
        {"Label3", "Cut off limit in MB"},
        {"Label12", "Throttle limit in MB"},
        {"Label5", "Cumulative download in MB"},
        {"Button3", "ma&x"},
        {"CheckBox6", "Off peak settings ( US only ). Check this box to use."},
        {"Label13", "Off peak cut off limit in MB"},
        {"Label14", "Off peak start time"},
        {"Label15", "Off peak end time"},
        {"GroupBox5", "Ping settings"},
        {"Label7", "Timeout ( sec )"},
        {"Label8", "TTL ( ping packet time to live )"},
        {"Label9", "Packet size"},
        {"GroupBox6", "Window transparency ( needs a desktop that draws transparent windows )"},
        {"Label10", "Transparent"},
        {"Label11", "Opaque"},
        {"RadioGroup1", "Tray bar icon"},
        {"RadioButton1", "Graphic"},
        {"RadioButton2", "Text"},
        {"GroupBox8", "Traffic chart"},
        {"Label16", "History length ( sec )"},
        {"CheckBox7", "Auto scale Y axis"},
        {"CheckBox2", "Auto start ( when you log in )"},
        {"CheckBox3", "Always on top"},
        {"CheckBox4", "Start minimized"},
        {"CheckBox1", "Always show this window when Tarnwick starts"},
        {"Button2", "&Cancel"},
        {"Button1", "&Ok"},
    };
    for (const auto &row : captions) QTest::newRow(row[0]) << row[0] << row[1];
    // Captions that end in an example of the implementer's choosing.
    QTest::newRow("GroupBox4") << "GroupBox4" << "IP Addresses to exclude from count (";
    // The open bracket at the end is a signal to the test: this text is compared as a beginning,
    // not as the whole caption.
    QTest::newRow("Label6") << "Label6" << "Reference URL (";
}

void TestMainunit::showsEveryCaptionExactly()
{
    QFETCH(QString, control);
    QFETCH(QString, caption);
    OptionsFixture f;
    TfrmMain form(f.Options());
    QWidget *widget = form.findChild<QWidget *>(control);
    QVERIFY(widget);
    QString text;
    // The three classes do not derive from one another, so the order of the casts is free.
    // QAbstractButton covers push buttons, check boxes and radio buttons alike. A control of
    // another class leaves the text empty and fails the comparison.
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        text = group->title();
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
        text = button->text();
    else if (auto *label = qobject_cast<QLabel *>(widget))
        text = label->text();
    // With "Reference URL (" the label must begin with just that and end in ")"; what stands
    // between the brackets is left open. Other captions must match in full.
    if (caption.endsWith(QLatin1Char('(')))
        QVERIFY2(text.startsWith(caption) && text.endsWith(QLatin1Char(')')), qPrintable(text));
    else
        QCOMPARE(text, caption);
}

// Rows count from 0, and -1 means no choice, both in the file and in the expected result. The test
// lists three devices, rows 0 to 2, so "3" is the first position past the end.
void TestMainunit::listsDevicesAndSelectsRememberedAdapter_data()
{
    QTest::addColumn<QString>("adapter");
    QTest::addColumn<int>("selected");
    QTest::newRow("second") << "1" << 1;
    QTest::newRow("none") << "-1" << -1;
    QTest::newRow("past the end (adapter removed)") << "3" << -1;
}

void TestMainunit::listsDevicesAndSelectsRememberedAdapter()
{
    QFETCH(QString, adapter);
    QFETCH(int, selected);
    OptionsFixture f;
    // The lastshut entry makes the time of last use known; without it the message about it would
    // appear and the last check here would fail.
    f.Write("tarnwick.ini", "[System]\nadapter=" + adapter + "\nlastshut=40000.5\n");
    TfrmMain form(f.Options({QStringLiteral("Realtek PCIe GbE"), QString(), QStringLiteral("Wireless")}));
    // The device without a description is still listed, with a substitute text. Leaving it out
    // would move "Wireless" from row 2 to row 1, and a remembered position would then point to
    // another adapter.
    QCOMPARE(Items(Controls(&form).ListBox1),
             (QStringList{"Realtek PCIe GbE", "No description available", "Wireless"}));
    const auto items = Controls(&form).ListBox1->selectedItems();
    QCOMPARE(items.isEmpty() ? -1 : Controls(&form).ListBox1->row(items.first()), selected);
    QVERIFY(f.Messages.isEmpty());
}

void TestMainunit::addsAddresses_data()
{
    QTest::addColumn<bool>("lan");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QStringList>("boxesAfter");
    QTest::addColumn<QStringList>("listAfter");

    const QStringList before{"10.0.0.1"};
    for (bool lan : {true, false}) {
        const char *which = lan ? "LAN: " : "excluded: ";
        // The boxes are turned into plain numbers before the address is put together: "001" and
        // "010" become 1 and 10, so the list receives 192.168.1.10. addRow formats its name, which
        // keeps the rows of the two lists apart.
        QTest::addRow("%splain form written back and boxes emptied", which)
            << lan << QStringList{"192", "168", "001", "010"} << QStringList{"", "", "", ""}
            << QStringList{"10.0.0.1", "192.168.1.10"};
        QTest::addRow("%sduplicate refused, boxes kept", which)
            << lan << QStringList{"10", "0", "0", "1"} << QStringList{"10", "0", "0", "1"} << before;
        // The boxes are handled from left to right, and each is rewritten as soon as it converts.
        // "010" and "02" are therefore already 10 and 2 when the empty fourth box ends the
        // attempt, and the list stays as it was.
        QTest::addRow("%sempty fourth box stops after rewriting three", which)
            << lan << QStringList{"010", "02", "3", ""} << QStringList{"10", "2", "3", ""} << before;
        // "07" has become 7 when "x1" stops the attempt; "03" and "04" keep their zeros, which
        // shows that nothing after the bad box was touched.
        QTest::addRow("%sletters stop at once, later boxes untouched", which)
            << lan << QStringList{"07", "x1", "03", "04"} << QStringList{"7", "x1", "03", "04"} << before;
        // A piece has to be a whole number of at most three characters, and that is the whole
        // demand: 300 goes into the list as typed, and so does -1 in the next row.
        QTest::addRow("%sno range check: 300", which)
            << lan << QStringList{"300", "1", "1", "1"} << QStringList{"", "", "", ""}
            << QStringList{"10.0.0.1", "300.1.1.1"};
        QTest::addRow("%sno range check: -1", which)
            << lan << QStringList{"1", "2", "3", "-1"} << QStringList{"", "", "", ""}
            << QStringList{"10.0.0.1", "1.2.3.-1"};
    }
}

void TestMainunit::addsAddresses()
{
    QFETCH(bool, lan);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, boxesAfter);
    QFETCH(QStringList, listAfter);
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);
    // Both address groups run through the same steps: Edit1 to Edit4 with ListBox2 and LanIps, or
    // Edit7 to Edit10 with ListBox3 and IgnoredIps.
    QLineEdit *boxes[4] = {lan ? ui.Edit1 : ui.Edit7, lan ? ui.Edit2 : ui.Edit8, lan ? ui.Edit3 : ui.Edit9,
                           lan ? ui.Edit4 : ui.Edit10};
    QPushButton *add = lan ? ui.BitBtn1 : ui.BitBtn3;
    QListWidget *list = lan ? ui.ListBox2 : ui.ListBox3;
    // This has to be a reference. A copy taken here, before the first Add, would stay empty, and
    // the comparison at the end would look at old data.
    const QStringList &state = lan ? form.State.LanIps : form.State.IgnoredIps;

    // setText also cuts its text to the maximum length, so the samples stay within three
    // characters and reach the form whole.
    for (QLineEdit *box : boxes) QCOMPARE(box->maxLength(), 3);
    const QStringList first{"10", "0", "0", "1"};
    for (int i = 0; i < 4; ++i) boxes[i]->setText(first[i]);
    // This first address gives the duplicate rows something to collide with. It must succeed,
    // since the rows with a refused address expect exactly this one entry to remain.
    add->click();
    for (int i = 0; i < 4; ++i) boxes[i]->setText(typed[i]);
    add->click();

    for (int i = 0; i < 4; ++i) QCOMPARE(boxes[i]->text(), boxesAfter[i]);
    QCOMPARE(Items(list), listAfter);
    QCOMPARE(state, listAfter);
    QVERIFY(f.Reports.isEmpty());
    // An address added to one list must not turn up in the other.
    QVERIFY((lan ? form.State.IgnoredIps : form.State.LanIps).isEmpty());
}

void TestMainunit::keepsListsIndependentAndDeletes()
{
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nlanIPCount=2\nlastshut=40000.5\n[LANIPS]\nIP0=10.0.0.2\n");
    TfrmMain form(f.Options());
    Controls ui(&form);
    // A count larger than the entries present stands as a text that never matches.
    QCOMPARE(Items(ui.ListBox2), (QStringList{"10.0.0.2", "no ip defined"}));

    ui.Edit7->setText("10");
    ui.Edit8->setText("0");
    ui.Edit9->setText("0");
    ui.Edit10->setText("2");
    ui.BitBtn3->click();
    QCOMPARE(form.State.IgnoredIps, QStringList{"10.0.0.2"});

    ui.BitBtn2->click(); // nothing selected: nothing happens
    QCOMPARE(form.State.LanIps.size(), 2);

    // Deleting row 0 removes the entry from the list box and from the state together. The two must
    // keep the same order, or a later delete by row would remove a different address from the
    // state than the one the user sees.
    ui.ListBox2->setCurrentRow(0);
    ui.BitBtn2->click();
    QCOMPARE(form.State.LanIps, QStringList{"no ip defined"});
    QCOMPARE(Items(ui.ListBox2), QStringList{"no ip defined"});
    QVERIFY(ui.ListBox2->selectedItems().isEmpty());

    // After a deletion nothing is selected, so the row has to be chosen again before the next
    // click can delete. The substitute text counts as an ordinary entry and can be removed like
    // one.
    ui.ListBox2->setCurrentRow(0);
    ui.BitBtn2->click();
    QVERIFY(form.State.LanIps.isEmpty());
    QCOMPARE(ui.ListBox2->count(), 0);

    ui.ListBox3->setCurrentRow(0);
    ui.BitBtn4->click();
    QVERIFY(form.State.IgnoredIps.isEmpty());
    QCOMPARE(ui.ListBox3->count(), 0);
}

// Covers three cases of a plan's figures: present, with the whole section absent, and present with
// an empty value. The boxes end differently in each.
void TestMainunit::fillsFromPlanCatalogue()
{
    OptionsFixture f;
    // Two plans are announced and one section is given, so the second name has to come from the
    // error text. The blanks and the tab around 12.5 must be gone when the figure reaches its box.
    f.Write("plans.ini", "[General]\nPlansCount=2\n[Plan0]\nName=Home\nRecharge= 12.5 \t\nMax=92.4\nThrottle=61.6\n");
    // Plan counts from 0, so 1 is the second entry. opst is a fraction of a day: 0.9375 * 24 =
    // 22.5 hours, which the picker shows as 22:30.
    f.Write("tarnwick.ini", "[System]\nPlan=1\nopst=0.9375\nlastshut=40000.5\n");
    TfrmMain form(f.Options());
    Controls ui(&form);

    QCOMPARE(Items(ui.ComboBox1), (QStringList{"Home", "error reading file"}));
    // The stored selection fills no box: the boxes show the state.
    QCOMPARE(ui.ComboBox1->currentIndex(), 1);
    QCOMPARE(ui.Edit5->text(), QStringLiteral("4"));
    QCOMPARE(ui.DateTimePicker1->text(), QStringLiteral("22:30"));

    // A plan brings the recharge rate, the cut-off and the throttle limit. The cumulative and the
    // off-peak figures are typed here to show that picking a plan leaves them alone.
    ui.Edit11->setText("3.5");
    ui.Edit17->setText("300");
    ui.ComboBox1->setCurrentIndex(0);
    // Setting the index from code does not emit activated, which Qt sends for a user's pick; the
    // test emits it itself to make the form fill the boxes.
    emit ui.ComboBox1->activated(0);
    QCOMPARE(ui.Edit5->text(), QStringLiteral("12.5"));
    QCOMPARE(ui.Edit6->text(), QStringLiteral("92.4"));
    QCOMPARE(ui.Edit16->text(), QStringLiteral("61.6"));
    QCOMPARE(ui.Edit11->text(), QStringLiteral("3.5"));
    QCOMPARE(ui.Edit17->text(), QStringLiteral("300"));
    QCOMPARE(ui.DateTimePicker1->text(), QStringLiteral("22:30"));

    // The second plan has no section at all, and its three figures arrive as 0 instead of leaving
    // the first plan's figures in the boxes.
    ui.ComboBox1->setCurrentIndex(1);
    emit ui.ComboBox1->activated(1);
    QCOMPARE(ui.Edit5->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit6->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit16->text(), QStringLiteral("0"));

    // Read afresh at every pick; the names are not reloaded.
    f.Write("plans.ini", "[General]\nPlansCount=1\n[Plan0]\nName=Renamed\nRecharge=7\nMax=\nThrottle=5\n");
    // Max is now there but empty, and the box becomes empty as well, unlike the 0 of an absent
    // entry. The list keeps saying "Home" although the file says "Renamed", while the figures are
    // the new ones.
    ui.ComboBox1->setCurrentIndex(0);
    emit ui.ComboBox1->activated(0);
    QCOMPARE(ui.Edit5->text(), QStringLiteral("7"));
    QCOMPARE(ui.Edit6->text(), QString());
    QCOMPARE(Items(ui.ComboBox1), (QStringList{"Home", "error reading file"}));
}

void TestMainunit::maxAndOffPeakGroup()
{
    OptionsFixture f;
    // 2097152 bytes are 2 * 1048576, so the cumulative box shows 2. useop=1 has the form start
    // with the off-peak group enabled.
    f.Write("tarnwick.ini", "[System]\nuseop=1\nfapbytes=2097152\nlastshut=40000.5\n");
    TfrmMain form(f.Options());
    Controls ui(&form);
    form.show();
    QCOMPARE(ui.Edit11->text(), QStringLiteral("2"));
    QVERIFY(ui.CheckBox6->isChecked() && ui.GroupBox7->isEnabled());

    const QString recharge = ui.Edit5->text();
    // The button sets the cumulative download to 0 and must leave the plan's figures as they are;
    // the recharge rate stands for them here.
    ui.Button3->click();
    QCOMPARE(ui.Edit11->text(), QStringLiteral("0"));
    QCOMPARE(ui.Edit5->text(), recharge);

    // Switching the off-peak settings off disables the group but does not clear or reset the
    // figure typed into it.
    ui.Edit17->setText("200");
    QTest::mouseClick(ui.CheckBox6, Qt::LeftButton);
    QVERIFY(!ui.CheckBox6->isChecked());
    QVERIFY(!ui.GroupBox7->isEnabled());
    QCOMPARE(ui.Edit17->text(), QStringLiteral("200"));

    ui.CheckBox6->setFocus();
    QTest::keyClick(ui.CheckBox6, Qt::Key_Space);
    QVERIFY(ui.CheckBox6->isChecked());
    QVERIFY(ui.GroupBox7->isEnabled());
    // Space toggles the box, another key does not. The group has to follow the state of the check
    // box; reacting to key presses as such would disable it here while the box stays ticked.
    QTest::keyClick(ui.CheckBox6, Qt::Key_A);
    QVERIFY(ui.CheckBox6->isChecked());
    QVERIFY(ui.GroupBox7->isEnabled());
}

// An empty report means that the validation passes. The first row breaks both rules at once, which
// fixes their order: the adapter is checked first, and one message is shown, not two. Ticking the
// 192.168 box stands in for an entry in the LAN list.
void TestMainunit::validatesBeforeAnything_data()
{
    QTest::addColumn<int>("adapterRow");
    QTest::addColumn<bool>("lanEntry");
    QTest::addColumn<bool>("use192");
    QTest::addColumn<QString>("report");
    const QString noAdapter = "Please select a network adapter from the Network tab ( first tab ).";
    const QString noLan = "In order to continue you must add at least one LAN IP ( this computer's ).";
    QTest::newRow("no adapter, empty LAN list: only the adapter message") << -1 << false << false << noAdapter;
    QTest::newRow("empty LAN list without 192.168") << 0 << false << false << noLan;
    QTest::newRow("empty LAN list with 192.168 passes") << 0 << false << true << QString();
    QTest::newRow("one LAN address passes") << 1 << true << false << QString();
}

void TestMainunit::validatesBeforeAnything()
{
    QFETCH(int, adapterRow);
    QFETCH(bool, lanEntry);
    QFETCH(bool, use192);
    QFETCH(QString, report);
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);
    form.show();
    if (adapterRow >= 0) ui.ListBox1->setCurrentRow(adapterRow);
    if (lanEntry) {
        ui.Edit1->setText("10");
        ui.Edit2->setText("0");
        ui.Edit3->setText("0");
        ui.Edit4->setText("2");
        ui.BitBtn1->click();
    }
    // The box is ticked by default, so the rows without it have to clear it explicitly.
    ui.CheckBox5->setChecked(use192);
    ui.Edit5->setText("abc"); // a passing validation then stops silently at the first figure

    ui.Button1->click();
    QCOMPARE(f.Reports, report.isEmpty() ? QStringList() : QStringList{report});
    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(form.isVisible());
    // The adapter is taken over once the validation has passed and before the first figure is
    // converted. A passing row therefore has its new index although "abc" then stops the
    // acceptance; a refused one still has -1.
    QCOMPARE(form.State.AdapterIndex, report.isEmpty() ? adapterRow : -1);
    // Writing comes after the conversions, so an acceptance that stops at a figure must not even
    // create the file.
    QVERIFY(!f.Exists("tarnwick.ini"));
}

// The order is fixed by the array in convertsFigures, which is indexed with these values. A new
// name needs its member at the same place there, or rows would compare the wrong figure.
enum class Field { FapRecharge, FapMaxOnPeak, FapBytes, FapMaxOffPeak, ThrottleLimit, PingTimeout, PingTtl, PingSize };
Q_DECLARE_METATYPE(Field)

void TestMainunit::convertsFigures_data()
{
    // The row names the line edit by its object name. The other boxes keep their defaults, so the
    // acceptance gets through and the changed figure is the one under test.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Field>("field");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("recharge 8 KB/s") << "Edit5" << "8" << Field::FapRecharge << qint64(8192);
    QTest::newRow("recharge 0.5 KB/s") << "Edit5" << "0.5" << Field::FapRecharge << qint64(512);
    // 92.4 * 1048576 is 96888422.4, and the fraction is dropped.
    QTest::newRow("cut-off 92.4 MB, truncated") << "Edit6" << "92.4" << Field::FapMaxOnPeak << qint64(96888422);
    QTest::newRow("cumulative 1.5 MB") << "Edit11" << "1.5" << Field::FapBytes << qint64(1572864);
    QTest::newRow("off-peak 255 MB") << "Edit17" << "255" << Field::FapMaxOffPeak << qint64(267386880);
    // 61.6 * 1048576 is 64592281.6; rounding to the nearest would give 64592282, so this row also
    // guards against a change to rounding.
    QTest::newRow("throttle 61.6 MB, floored") << "Edit16" << "61.6" << Field::ThrottleLimit << qint64(64592281);
    // Flooring and truncating agree for positive figures, so it takes a negative one to tell them
    // apart. -0.0000001 * 1048576 is about -0.105: the throttle limit floors to -1, while the
    // cut-off in the next row truncates to 0.
    QTest::newRow("negative throttle floors down") << "Edit16" << "-0.0000001" << Field::ThrottleLimit << qint64(-1);
    QTest::newRow("negative cut-off truncates toward zero") << "Edit6" << "-0.0000001" << Field::FapMaxOnPeak << qint64(0);
    // The box is in seconds and the state in milliseconds, hence 10 * 1000.
    QTest::newRow("time-out 10 s") << "Edit13" << "10" << Field::PingTimeout << qint64(10000);
    QTest::newRow("time-out 7 s") << "Edit13" << "7" << Field::PingTimeout << qint64(7000);
    QTest::newRow("TTL") << "Edit14" << "128" << Field::PingTtl << qint64(128);
    QTest::newRow("packet size") << "Edit15" << "64" << Field::PingSize << qint64(64);
}

void TestMainunit::convertsFigures()
{
    QFETCH(QString, edit);
    QFETCH(QString, text);
    QFETCH(Field, field);
    QFETCH(qint64, expected);
    OptionsFixture f;
    TfrmMain form(f.Options());
    // Without a chosen adapter the validation would end the acceptance before any conversion. The
    // LAN rule is met by the 192.168 box, which is ticked by default.
    Controls(&form).ListBox1->setCurrentRow(0);
    form.findChild<QLineEdit *>(edit)->setText(text);
    form.Button1Click();

    const MonitorState &s = form.State;
    // Keep this in the order of Field; the cast below uses the enum value as the index.
    const qint64 actual[] = {s.FapRecharge, s.FapMaxOnPeak, s.FapBytes,   s.FapMaxOffPeak,
                             s.ThrottleLimit, s.PingTimeout, s.PingTtl, s.PingSize};
    QCOMPARE(actual[static_cast<int>(field)], expected);
    // FapMax is set together with the on-peak limit and equals it in all rows, also in the one
    // that enters an off-peak figure.
    QCOMPARE(s.FapMax, s.FapMaxOnPeak);
    QVERIFY(f.HandlerErrors.isEmpty());
}

// The rows sit at different places in the order of conversion, from the first figure to the packet
// size, so that the test can see which values were already taken when the acceptance stopped.
void TestMainunit::stopsSilentlyAtFirstBadFigure_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("text");
    QTest::newRow("recharge abc") << "Edit5" << "abc";
    QTest::newRow("throttle x") << "Edit16" << "x";
    // 1.5 is refused because the time-out must be a whole number, whereas the amounts accept
    // fractions such as 0.5 KB/s.
    QTest::newRow("time-out not whole") << "Edit13" << "1.5";
    QTest::newRow("packet size empty") << "Edit15" << "";
}

void TestMainunit::stopsSilentlyAtFirstBadFigure()
{
    QFETCH(QString, edit);
    QFETCH(QString, text);
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\n");
    // The file's text is kept so that the check after the click can show that not a single entry
    // was rewritten.
    const QString before = f.Read("tarnwick.ini");
    TfrmMain form(f.Options());
    Controls ui(&form);
    form.show();
    ui.ListBox1->setCurrentRow(1);
    ui.Edit5->setText("8");
    ui.Edit6->setText("100");
    ui.Edit11->setText("2");
    ui.Edit17->setText("300");
    ui.Edit16->setText("50");
    ui.Edit12->setText("ping.example");
    ui.Edit13->setText("7");
    // This has to come after the good values above, because it replaces one of them with the bad
    // text.
    form.findChild<QLineEdit *>(edit)->setText(text);
    const int pingSizeBefore = form.State.PingSize;

    ui.Button1->click();

    QVERIFY(f.Reports.isEmpty());
    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(form.isVisible());
    QCOMPARE(f.Read("tarnwick.ini"), before);
    QVERIFY(form.State.CaptureNotStarted);
    QVERIFY(!form.SniffThread);
    // Row 1 was chosen, and the state has it although the acceptance did not finish: what was
    // taken over before the bad figure is not rolled back.
    QCOMPARE(form.State.AdapterIndex, 1);
    const MonitorState &s = form.State;
    // The recharge rate is converted first, so a bad one leaves all later figures at their
    // defaults: 4 * 1024 = 4096 and 92.4 MB.
    if (edit == "Edit5") {
        QCOMPARE(s.FapRecharge, 4096);
        QCOMPARE(s.FapMaxOnPeak, 96888422);
    } else {
        // The figures converted before the failing one keep their new values.
        QCOMPARE(s.FapRecharge, 8192);
        // 100 * 1048576; the cumulative, the off-peak and the effective limit below follow from 2,
        // 300 and 100 MB in the same way.
        QCOMPARE(s.FapMaxOnPeak, 104857600);
        QCOMPARE(s.FapBytes, 2097152);
        QCOMPARE(s.FapMaxOffPeak, 314572800);
        QCOMPARE(s.FapMax, 104857600);
    }
    // The throttle limit comes after the four figures above, so when it is the bad one, they are
    // new and it still has its default of 61.6 MB.
    if (edit == "Edit16") QCOMPARE(s.ThrottleLimit, 64592281);
    // Host and time-out are converted before the packet size and are already taken; the packet
    // size itself keeps its old value.
    if (edit == "Edit15") {
        QCOMPARE(s.PingHost, QStringLiteral("ping.example"));
        QCOMPARE(s.PingTimeout, 7000);
        QCOMPARE(s.PingSize, pingSizeBefore);
    }
}

void TestMainunit::acceptanceWritesTakesAndStartsOnce()
{
    OptionsFixture f;
    // Four plans are announced without any sections. The names do not matter here; the list just
    // needs a row 3 to select.
    f.Write("plans.ini", "[General]\nPlansCount=4\n");
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\nfapbytes=5\n");
    MainFormOptions options = f.Options();
    // These names stand beside the device descriptions, row by row. Row 1 is chosen below, so the
    // capture has to open wlan0.
    options.DeviceNames = {QStringLiteral("eth0"), QStringLiteral("wlan0")};
    TfrmMain form(options);
    Controls ui(&form);
    form.show();
    ui.ListBox1->setCurrentRow(1);
    ui.ComboBox1->setCurrentIndex(3);
    ui.CheckBox6->setChecked(false);
    ui.Edit17->setText("300");
    ui.DateTimePicker1->setTime(QTime(22, 30));
    ui.DateTimePicker2->setTime(QTime(6, 0));
    ui.RadioButton2->setChecked(true);
    ui.CSpinEdit1->setValue(120);
    ui.CheckBox3->setChecked(true);
    ui.CheckBox1->setChecked(false);
    ui.TrackBar1->setValue(200);
    ui.Edit13->setText("7");

    ui.Button1->click();

    QVERIFY(f.HandlerErrors.isEmpty());
    QVERIFY(!form.isVisible());
    const MonitorState &s = form.State;
    QCOMPARE(s.HistLength, 120);
    QVERIFY(s.OnTop);
    QVERIFY(s.TrayTextMode);
    QVERIFY(!s.UseOffPeak);
    // The state holds a time of day as a fraction of a day on top of the picker's fixed date part:
    // 22:30 is 22.5 hours, 22.5 / 24 = 0.9375. Comparing without the date part would fail.
    QCOMPARE(s.OffPeakStart, PickerDatePart() + 22.5 / 24.0);
    QCOMPARE(s.OffPeakEnd, PickerDatePart() + 6.0 / 24.0);
    QCOMPARE(IniValue(f, "System", "plan"), QStringLiteral("3"));
    QCOMPARE(IniValue(f, "System", "adapter"), QStringLiteral("1"));
    QCOMPARE(IniValue(f, "System", "ShowOptions"), QStringLiteral("0"));
    QCOMPARE(IniValue(f, "System", "useop"), QStringLiteral("0"));
    // The off-peak limit is written even though useop is 0, so the typed 300 MB (300 * 1048576)
    // are kept for the day the box is ticked again.
    QCOMPARE(IniValue(f, "System", "fapmaxoffp"), QStringLiteral("314572800"));
    QCOMPARE(IniValue(f, "Alpha", "alpha"), QStringLiteral("200"));
    // Text mode is stored as 0, the reverse of TrayTextMode in the state, which is true here.
    QCOMPARE(IniValue(f, "Tray", "type"), QStringLiteral("0"));
    QCOMPARE(IniValue(f, "Ping", "timeout"), QStringLiteral("7000"));
    // The level is not written by an acceptance.
    QCOMPARE(IniValue(f, "System", "fapbytes"), QStringLiteral("5"));

    QVERIFY(!s.CaptureNotStarted);
    QVERIFY(form.SniffThread);
    QCOMPARE(form.SniffThread->DeviceName, QStringLiteral("wlan0"));
    // Once counting runs, the adapter list is locked, so the choice on screen cannot drift away
    // from the device the thread works on.
    QVERIFY(!ui.ListBox1->isEnabled());
    QCOMPARE(f.UpdateSteps, 1);

    // A later acceptance writes again but starts nothing new.
    TSniffThread *first = form.SniffThread;
    // The first acceptance has hidden the form, so it is shown again as if the user had reopened
    // it.
    form.show();
    ui.CSpinEdit1->setValue(30);
    ui.Button1->click();
    QCOMPARE(form.SniffThread, first);
    QCOMPARE(f.UpdateSteps, 1);
    // The key is spelled "histlenght" when it is read as well; correcting it on one side would
    // lose the stored length.
    QCOMPARE(IniValue(f, "System", "histlenght"), QStringLiteral("30"));
    QCOMPARE(IniValue(f, "System", "adapter"), QStringLiteral("1"));
    QVERIFY(!ui.ListBox1->isEnabled());

    // A history length that is not a whole number is taken as 0, and the box shows it.
    form.show();
    // The text goes into the box's inner line edit, because setValue could not leave it empty.
    ui.CSpinEdit1->findChild<QLineEdit *>()->setText(QString());
    form.Button1Click();
    QCOMPARE(form.State.HistLength, 0);
    QCOMPARE(ui.CSpinEdit1->text(), QStringLiteral("0"));
    QCOMPARE(IniValue(f, "System", "histlenght"), QStringLiteral("0"));
}

// The added pages write their sections after the dialog's own, one after another: IPv6, alerts,
// the plan's kind, then where the figures come from (only when that choice changed).
void TestMainunit::pagesAreAcceptedAfterTheFormInTheirOrder()
{
    // The test starts without a settings file, so the sections stand in it in the order in which
    // they were first written.
    OptionsFixture f;
    TfrmMain form(f.Options());
    Controls ui(&form);
    QSignalSpy announced(&form, &TfrmMain::AllowancePlanAccepted);
    form.show();
    ui.ListBox1->setCurrentRow(0);
    // Changing where the figures come from is what brings the [Source] section; leaving the choice
    // as it was would end the expected list at [Allowance].
    form.findChild<QRadioButton *>("RadioService")->setChecked(true);
    form.findChild<QLineEdit *>("EditServiceAddress")->setText("http://127.0.0.1:8080");

    ui.Button1->click();

    QVERIFY(f.HandlerErrors.isEmpty());
    QStringList sections;
    for (const QString &line : f.Read("tarnwick.ini").split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1Char('['))) sections << line;
    QCOMPARE(sections, (QStringList{"[System]", "[Ping]", "[Alpha]", "[Tray]", "[IPv6]", "[Alerts]", "[Allowance]",
                                    "[Source]"}));
    QCOMPARE(IniValue(f, "Source", "url"), QStringLiteral("http://127.0.0.1:8080"));
    // One acceptance announces the plan once, however many pages were written.
    QCOMPARE(announced.size(), 1);
}

void TestMainunit::unwritableSettingsNeverStartCounting()
{
    OptionsFixture f;
    // Below a plain file: no write can succeed, not even for root.
    f.Write("plain", "x");
    // Set before the form is built, so that the form works with the unwritable place from its
    // first step on.
    SetProgramDirectory(f.Dir() + "plain/");
    TfrmMain form(f.Options());
    form.show();
    Controls(&form).ListBox1->setCurrentRow(0);
    const QString refused = "Unable to write to " + f.Dir() + "plain/tarnwick.ini";

    Controls(&form).Button1->click();
    QCOMPARE(f.HandlerErrors, QStringList{refused});
    // A failed write leaves everything as before the click: the form open, the list enabled, no
    // thread. The user can try again, which a half-finished start would prevent.
    QVERIFY(form.isVisible());
    QVERIFY(form.State.CaptureNotStarted);
    QVERIFY(!form.SniffThread);
    QVERIFY(Controls(&form).ListBox1->isEnabled());
    QCOMPARE(f.UpdateSteps, 0);

    // The level save reports at every attempt and keeps running.
    QVERIFY(QMetaObject::invokeMethod(form.Timer2, "timeout"));
    QVERIFY(QMetaObject::invokeMethod(form.Timer2, "timeout"));
    // One report comes from the Ok button and one from each of the two timer ticks. An error
    // during a tick must neither be swallowed after the first time nor stop the timer.
    QCOMPARE(f.HandlerErrors, (QStringList{refused, refused, refused}));
    QVERIFY(form.Timer2->isActive());
}

void TestMainunit::cancelBeforeAndAfterFirstAcceptance()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    QSignalSpy closed(&form, &TfrmMain::FormClosed);
    form.show();
    // Before any acceptance there is nothing to go back to, so Cancel emits FormClosed. After one,
    // the same button just hides the form, and the count below stays at 1.
    Controls(&form).Button2->click();
    QCOMPARE(closed.count(), 1);

    form.show();
    Controls(&form).ListBox1->setCurrentRow(0);
    Controls(&form).Button1->click();
    QVERIFY(!form.State.CaptureNotStarted);
    form.show();
    Controls(&form).Edit5->setText("typed, not accepted");
    Controls(&form).Button2->click();
    QCOMPARE(closed.count(), 1);
    QVERIFY(!form.isVisible());
    // Cancel does not put the boxes back to the state: the rejected text is still there when the
    // form is opened again.
    QCOMPARE(Controls(&form).Edit5->text(), QStringLiteral("typed, not accepted"));
}

// The Arabic and Persian rows can show digits other than 0 to 9, which a conversion limited to
// ASCII would refuse and turn into a length of 0.
void TestMainunit::historyLengthInTheLocalesDigits_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("Arabic digits") << QLocale(QLocale::Arabic, QLocale::Egypt);
    QTest::newRow("Persian digits") << QLocale(QLocale::Persian, QLocale::Iran);
    QTest::newRow("German") << QLocale(QLocale::German, QLocale::Germany);
    QTest::newRow("C") << QLocale::c();
}

// The history length as the box shows it in the user's locale: a typed 120 stays 120 at every
// acceptance, also where the box shows digits other than ASCII.
void TestMainunit::historyLengthInTheLocalesDigits()
{
    QFETCH(QLocale, locale);
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\nhistlenght=90\n");
    MainFormOptions options = f.Options();
    options.Locale = locale;
    TfrmMain form(options);
    Controls ui(&form);
    form.show();
    ui.ListBox1->setCurrentRow(0);
    QCOMPARE(ui.CSpinEdit1->text(), locale.toString(90));

    // Accepting without typing anything reads the box's own text back, so what the form displays
    // must also be something it can parse.
    form.Button1Click();
    QVERIFY(f.HandlerErrors.isEmpty());
    QCOMPARE(form.State.HistLength, 90);

    form.show();
    ui.CSpinEdit1->findChild<QLineEdit *>()->setText(locale.toString(120));
    form.Button1Click();
    QCOMPARE(form.State.HistLength, 120);
    // Whatever digits the box uses, the file gets plain ASCII ones, so it can still be read after
    // the locale changes.
    QCOMPARE(IniValue(f, "System", "histlenght"), QStringLiteral("120"));
    form.show();
    form.Button1Click();
    QCOMPARE(IniValue(f, "System", "histlenght"), QStringLiteral("120"));
}

// A click below the last device, or Ctrl+click on the chosen one, leaves the choice as it was;
// a click on another device moves it.
void TestMainunit::adapterListKeepsItsOneChoice()
{
    OptionsFixture f;
    TfrmMain form(f.Options());
    form.show();
    QListWidget *list = Controls(&form).ListBox1;
    list->setCurrentRow(1);
    // Gives the chosen row when exactly one item is selected. Otherwise the result is negative and
    // tells how many there were: none gives -1, two give -3, so a failed comparison shows what
    // went wrong.
    const auto chosen = [list] {
        const auto items = list->selectedItems();
        return items.size() == 1 ? list->row(items.first()) : -items.size() - 1;
    };
    const QRect last = list->visualItemRect(list->item(1));
    // The point lies halfway between the last line and the lower edge of the view. With a bottom
    // of 39 and a height of 100 that is 39 + 61 / 2 = 69.
    const QPoint below(last.center().x(), last.bottom() + (list->viewport()->height() - last.bottom()) / 2);
    // Without free space the click would land on the last device itself and prove nothing, so the
    // test is skipped instead of passing.
    if (below.y() <= last.bottom() + 1) QSKIP("the device list has no room below its last line");

    // A list widget receives its mouse events through the viewport, and visualItemRect gives
    // viewport coordinates, so the clicks go there.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
    QCOMPARE(chosen(), 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, last.center());
    QCOMPARE(chosen(), 1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(0)).center());
    QCOMPARE(chosen(), 0);
    // Repeated on the row just chosen by mouse, so that Ctrl+click is tried both on a choice made
    // from code and on one made by a click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(0)).center());
    QCOMPARE(chosen(), 0);
}

// The devices now stand in the order docker0, enp3s0, wlan0, while the file may come from a time
// with another order. In the first row position 0 would be docker0, yet the stored name enp3s0
// leads to row 1.
void TestMainunit::remembersAdapterByName_data()
{
    QTest::addColumn<QString>("systemLines");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("selected");
    const QStringList now = {"docker0", "enp3s0", "wlan0"};
    QTest::newRow("moved: the name wins") << "adapter=0\nadaptername=enp3s0\n" << now << 1;
    QTest::newRow("no name: the position") << "adapter=2\n" << now << 2;
    QTest::newRow("name gone: the position") << "adapter=0\nadaptername=usb0\n" << now << 0;
    // Neither the name nor position 5 fits the three devices, so nothing is selected instead of
    // some nearby row.
    QTest::newRow("name gone, position past the end") << "adapter=5\nadaptername=usb0\n" << now << -1;
}

void TestMainunit::remembersAdapterByName()
{
    QFETCH(QString, systemLines);
    QFETCH(QStringList, names);
    QFETCH(int, selected);
    OptionsFixture f;
    // The row's lines continue the [System] section, so they have to stay at the end of this text,
    // before any other section.
    f.Write("tarnwick.ini", "[System]\nlastshut=40000.5\n" + systemLines);
    MainFormOptions options = f.Options({"Docker bridge", "Ethernet", "Wireless"});
    options.DeviceNames = names;
    TfrmMain form(options);
    Controls ui(&form);
    const auto items = ui.ListBox1->selectedItems();
    QCOMPARE(items.isEmpty() ? -1 : ui.ListBox1->row(items.first()), selected);

    // The acceptance writes the position as always, and the name beside it.
    form.show();
    // Row 2 is chosen in all cases, whatever was remembered, so the same two entries are expected
    // in the file, also where an outdated name stood before.
    ui.ListBox1->setCurrentRow(2);
    form.Button1Click();
    QVERIFY(f.HandlerErrors.isEmpty());
    QCOMPARE(IniValue(f, "System", "adapter"), QStringLiteral("2"));
    QCOMPARE(IniValue(f, "System", "adaptername"), QStringLiteral("wlan0"));
}

// Saving runs from the form's creation: while the message about the unknown time of last use
// waits for the user, the level is already saved every ten seconds.
void TestMainunit::savesTheLevelWhileTheStartMessageIsOpen()
{
    OptionsFixture f;
    f.Write("tarnwick.ini", "[System]\nfapbytes=1234567\n");
    MainFormOptions options = f.Options();
    // Stays false if the message is not shown at all, so the check after the construction also
    // fails when the callback was not reached.
    bool saving = false;
    options.ShowMessage = [&](const QString &, const QString &) {
        // The callback runs while the form is still being constructed, before the local variable
        // can be used. It goes through the global frmMain, so the constructor has to set that
        // pointer and start Timer2 before it shows the message.
        saving = frmMain->Timer2->isActive() && frmMain->Timer2->interval() == 10000;
        // Fires one tick at once instead of waiting ten seconds with the message open.
        QVERIFY(QMetaObject::invokeMethod(frmMain->Timer2, "timeout"));
    };
    TfrmMain form(options);
    QVERIFY(saving);
    QVERIFY(f.HandlerErrors.isEmpty());
    // The saved level is the one from the file, which shows that it was loaded before the message
    // appeared; saving earlier would overwrite the user's figure with the default.
    QCOMPARE(IniValue(f, "System", "fapbytes"), QStringLiteral("1234567"));
    // The same tick also records the time of last use, taken from the fixture's fixed clock, so
    // the comparison can be exact.
    QCOMPARE(IniValue(f, "System", "lastshut").toDouble(), OptionsFixture::kNow);
}

QTEST_MAIN(TestMainunit)
#include "tst_mainunit.moc"
