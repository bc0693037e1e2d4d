// The options dialog's Alerts page: shows the [Alerts] settings, saves what the user chose on
// acceptance (and tells the running alerts), and its Test button sends a sample.
#include "monitor/alerts/AlertCenter.h"
#include "monitor/options/AlertsPage.h"
#include "monitor/options/DesktopSession.h"
#include "monitor/window/Guiunit.h"
#include "platform/IniFile.h"
#include "support/OptionsFixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tarnwick;
using namespace tarnwick::test;

// The keys of a monthly allowance's alerts; each has a box named after it ("ProjectionCheck").
const QStringList kAllowanceKeys{"Projection", "Budget", "AllowanceOut", "FreeHours", "AllowanceLevels"};

// Drives the alert settings page through its widgets and compares what it shows, saves and
// signals. Settings travel from the ini file to the boxes and figures, and on acceptance back to
// the file and out through the Accepted signal, so these tests often check the file against the
// signalled value. Two tests skip the page and feed ticks or device readings into a desktop
// session, watching what its alert center raises. Test slots build their own fixture or bare page,
// and slots ending in _data supply the rows for the slot of the same name.
class TestAlertsPage : public QObject {
    Q_OBJECT
private slots:
    void isATabShowingTheSavedSettings()
    {
        OptionsFixture f;
        // CutOffMinutes and Throttled are left out on purpose: the 10 and the checked box expected
        // below are the defaults for missing keys.
        f.Write("tarnwick.ini", "[Alerts]\nThrottleMinutes=25\nLevels=0\nLevelThresholds=60,80\nOffPeak=0\n");
        TfrmMain form(f.Options());
        auto *tabs = Controls(&form).PageControl1;
        auto *page = form.findChild<AlertsPage *>();
        QVERIFY(page);
        QCOMPARE(tabs->tabText(tabs->indexOf(page)), QStringLiteral("Alerts"));
        QCOMPARE(page->findChild<QSpinBox *>("ThrottleMinutesSpin")->value(), 25);
        QCOMPARE(page->findChild<QSpinBox *>("CutOffMinutesSpin")->value(), 10);
        QVERIFY(!page->findChild<QCheckBox *>("LevelsCheck")->isChecked());
        // Levels=0 disables the thresholds field but does not empty it: the stored "60,80" still
        // shows, spaced as "60, 80".
        QVERIFY(!page->findChild<QLineEdit *>("LevelThresholdsEdit")->isEnabled());
        QCOMPARE(page->findChild<QLineEdit *>("LevelThresholdsEdit")->text(), QStringLiteral("60, 80"));
        QVERIFY(!page->findChild<QCheckBox *>("OffPeakCheck")->isChecked());
        QVERIFY(page->findChild<QCheckBox *>("ThrottledCheck")->isChecked());
    }

    // Edits the widgets as a user would, then runs the form's Button1 handler and checks three
    // results: the signal, the file and the text left on the page.
    void acceptanceSavesTheChoicesAndAnnouncesThem()
    {
        OptionsFixture f;
        TfrmMain form(f.Options());
        Controls(&form).ListBox1->setCurrentRow(0);
        auto *page = form.findChild<AlertsPage *>();
        // The spy records only what is emitted after it is made, so it must exist before
        // Button1Click.
        QSignalSpy accepted(page, &AlertsPage::Accepted);
        page->findChild<QCheckBox *>("ThrottleTimeCheck")->setChecked(false);
        page->findChild<QSpinBox *>("CutOffMinutesSpin")->setValue(3);
        // Deliberately untidy input. The word, the empty piece and the second 95 are dropped and
        // the rest sorted, giving "70,95" in the file.
        page->findChild<QLineEdit *>("LevelThresholdsEdit")->setText("95, abc, 70,, 95");
        // This test writes no settings file, so the field holds the default thresholds until the
        // next line replaces them.
        QCOMPARE(page->findChild<QLineEdit *>("AllowanceThresholdsEdit")->text(), QStringLiteral("50, 75, 90"));
        page->findChild<QLineEdit *>("AllowanceThresholdsEdit")->setText("80, 40");
        page->findChild<QCheckBox *>("LiftedCheck")->setChecked(false);
        form.Button1Click();

        QCOMPARE(accepted.size(), 1);
        const auto sent = accepted.at(0).at(0).value<AlertSettings>();
        // Opened after the acceptance, so it reads the saved state. The "?" passed to the reads
        // equals no expected value and cannot be mistaken for a saved one.
        IniFile ini(f.Dir() + "tarnwick.ini");
        QCOMPARE(ini.ReadString("Alerts", "ThrottleTime", "?"), QStringLiteral("0"));
        QCOMPARE(ini.ReadString("Alerts", "CutOffMinutes", "?"), QStringLiteral("3"));
        QCOMPARE(ini.ReadString("Alerts", "LevelThresholds", "?"), QStringLiteral("70,95"));
        QCOMPARE(ini.ReadString("Alerts", "AllowanceThresholds", "?"), QStringLiteral("40,80"));
        QCOMPARE(ini.ReadString("Alerts", "Lifted", "?"), QStringLiteral("0"));
        QVERIFY(ini.ValueExists("System", "tsht")); // the dialog's own keys are written as before
        // The running alerts and a later load from disk must get the same settings, so the
        // signalled value has to be the cleaned one, not the raw text.
        QCOMPARE(sent, LoadAlertSettings(f.Dir()));
        // The page also takes over the cleaned list, written with a space after the comma where
        // the file has none.
        QCOMPARE(page->findChild<QLineEdit *>("LevelThresholdsEdit")->text(), QStringLiteral("70, 95"));
    }

    // Each of a monthly allowance's boxes shows its key of [Alerts] (on by default) and writes it back.
    void allowanceBoxesLoadAndSave_data()
    {
        QTest::addColumn<QString>("key");
        for (const QString &key : kAllowanceKeys) QTest::newRow(qPrintable(key)) << key;
    }

    void allowanceBoxesLoadAndSave()
    {
        QFETCH(QString, key);
        OptionsFixture f;
        // Just the key under test is in the file, as 0. The other four are missing and must come
        // up checked, which is what k != key expects below.
        f.Write("tarnwick.ini", QStringLiteral("[Alerts]\n%1=0\n").arg(key));
        AlertsPage page;
        page.Show(LoadAlertSettings(f.Dir()));
        auto box = [&](const QString &k) { return page.findChild<QCheckBox *>(k + "Check"); };
        for (const QString &k : kAllowanceKeys) {
            // QVERIFY leaves the test on failure, so a missing box is reported here and not
            // dereferenced on the next line.
            QVERIFY(box(k));
            QCOMPARE(box(k)->isChecked(), k != key);
        }

        // Picks the next key, wrapping at the end: for AllowanceLevels, (4 + 1) % 5 = 0 gives
        // Projection. It always differs from the key under test, so one box goes from off to on
        // while another goes from on to off.
        const QString other = kAllowanceKeys.at((kAllowanceKeys.indexOf(key) + 1) % kAllowanceKeys.size());
        box(key)->setChecked(true);
        box(other)->setChecked(false);
        page.Accept(f.Dir());
        IniFile ini(f.Dir() + "tarnwick.ini");
        QCOMPARE(ini.ReadString("Alerts", key, "?"), QStringLiteral("1"));
        QCOMPARE(ini.ReadString("Alerts", other, "?"), QStringLiteral("0"));
        QCOMPARE(LoadAlertSettings(f.Dir()), page.Values());
    }

    // The per-device rules: a box and a figure each, off (0 in the file) by default; what the
    // file holds shows, a value it cannot use shows as off, and the acceptance writes the choice.
    void deviceRulesLoadAndSave_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("dayGb");     // as shown: 0 = box off
        QTest::addColumn<int>("cyclePercent");
        QTest::newRow("missing: off") << QString() << 0 << 0;
        QTest::newRow("set") << QStringLiteral("devicedaygb=7\ndevicecyclepercent=30\n") << 7 << 30;
        // Neither a word nor a negative number is a usable figure, so both rules are expected to
        // show as off.
        QTest::newRow("unusable: off") << QStringLiteral("devicedaygb=lots\ndevicecyclepercent=-4\n") << 0 << 0;
    }

    void deviceRulesLoadAndSave()
    {
        QFETCH(QString, file);
        QFETCH(int, dayGb);
        QFETCH(int, cyclePercent);
        OptionsFixture f;
        f.Write("tarnwick.ini", "[Alerts]\n" + file);
        TfrmMain form(f.Options());
        Controls(&form).ListBox1->setCurrentRow(0);
        auto *page = form.findChild<AlertsPage *>();
        QVERIFY(page);
        auto *dayCheck = page->findChild<QCheckBox *>("DeviceDayCheck");
        auto *daySpin = page->findChild<QSpinBox *>("DeviceDayGbSpin");
        auto *cycleCheck = page->findChild<QCheckBox *>("DeviceCycleCheck");
        auto *cycleSpin = page->findChild<QSpinBox *>("DeviceCyclePercentSpin");
        QVERIFY(dayCheck && daySpin && cycleCheck && cycleSpin);
        QCOMPARE(dayCheck->isChecked(), dayGb > 0);
        QCOMPARE(daySpin->isEnabled(), dayGb > 0);
        // The figure is compared only while the rule is on; what the disabled box displays is left
        // open.
        if (dayGb > 0) QCOMPARE(daySpin->value(), dayGb);
        QCOMPARE(cycleCheck->isChecked(), cyclePercent > 0);
        QCOMPARE(cycleSpin->isEnabled(), cyclePercent > 0);
        if (cyclePercent > 0) QCOMPARE(cycleSpin->value(), cyclePercent);

        // Each rule flipped: one that was on is written 0, one that was off takes the box's figure.
        QSignalSpy accepted(page, &AlertsPage::Accepted);
        // In the "set" row, 7 is on, so the box is cleared and the file must get 0. In the other
        // rows the box is checked, given 3, and the file must get 3. The cycle rule goes the same
        // way with 30 and 15.
        dayCheck->setChecked(dayGb == 0);
        if (dayGb == 0) daySpin->setValue(3);
        cycleCheck->setChecked(cyclePercent == 0);
        if (cyclePercent == 0) cycleSpin->setValue(15);
        form.Button1Click();
        QCOMPARE(accepted.size(), 1);
        IniFile ini(f.Dir() + "tarnwick.ini");
        QCOMPARE(ini.ReadString("Alerts", "devicedaygb", "?"), dayGb == 0 ? QStringLiteral("3") : QStringLiteral("0"));
        QCOMPARE(ini.ReadString("Alerts", "devicecyclepercent", "?"),
                 cyclePercent == 0 ? QStringLiteral("15") : QStringLiteral("0"));
        const auto sent = accepted.at(0).at(0).value<AlertSettings>();
        QCOMPARE(sent, LoadAlertSettings(f.Dir()));
        // The switch has no field of its own in this check: a cleared box reaches the alerts as a
        // figure of 0.
        QCOMPARE(sent.DeviceDayGb, dayGb == 0 ? 3 : 0);
    }

    // The desktop program's alerts listen to the monitor window's ticks; a replay that saves
    // nothing keeps what it announced out of the settings file.
    void desktopAlertsFollowTheWindowsTicks_data()
    {
        QTest::addColumn<bool>("savesLevel");
        QTest::newRow("own settings") << true;
        QTest::newRow("replay that saves nothing") << false;
    }

    void desktopAlertsFollowTheWindowsTicks()
    {
        QFETCH(bool, savesLevel);
        OptionsFixture f;
        MainFormOptions options = f.Options();
        // Must be set before the options are moved into the session on the next line; the local
        // object is not used after that.
        options.SavesLevel = savesLevel;
        DesktopSession session(std::move(options));
        auto *center = session.Gui->findChild<AlertCenter *>(QStringLiteral("Alerts"));
        QVERIFY(center);
        QSignalSpy raised(center, &AlertCenter::Raised);
        TickResult r;
        r.FapMax = 100000000;
        r.ThrottleLimit = 60000000;
        // A first tick far below the limit, so that the second one is a crossing.
        r.FapBytes = 1000;
        session.Gui->Ticks->Publish(r);
        // One byte over ThrottleLimit. The same r is reused, so FapMax and the limit stay as they
        // were in the first tick.
        r.FapBytes = 60000001;
        r.Throttled = true;
        session.Gui->Ticks->Publish(r);
        QCOMPARE(raised.size(), 2); // past the highest level threshold, and throttled
        QCOMPARE(raised.at(0).at(0).value<Alert>().Kind, AlertKind::Level);
        QCOMPARE(raised.at(1).at(0).value<Alert>().Kind, AlertKind::Throttled);
        // Both rows raise the same two alerts; what differs is whether the Restriction key appears
        // in the file, which must match savesLevel.
        QCOMPARE(IniFile(f.Dir() + "tarnwick.ini").ValueExists("Alerts", "Restriction"), savesLevel);
    }

    // The desktop's per-device rules follow its engine's devices.
    void desktopAlertsFollowTheEnginesDevices()
    {
        OptionsFixture f;
        f.Write("tarnwick.ini", "[Alerts]\ndevicedaygb=1\n");
        DesktopSession session(f.Options());
        auto *center = session.Gui->findChild<AlertCenter *>(QStringLiteral("Alerts"));
        QVERIFY(center);
        QSignalSpy raised(center, &AlertCenter::Raised);
        LiveDevices devices;
        // The reading carries the real current time, not the fixture's fixed kNow.
        devices.UnixTime = double(QDateTime::currentSecsSinceEpoch());
        LiveDevice laptop;
        laptop.Key = laptop.Mac = QStringLiteral("02:11:22:33:44:01");
        laptop.Name = QStringLiteral("Laptop");
        // 1,500,000,000 bytes is over the 1 GB set above. The title's "1.50 GB" shows that a
        // gigabyte counts as 1,000,000,000 bytes here.
        laptop.DayDown = 1500000000;
        devices.Devices.push_back(laptop);
        // Emitted on the engine's behalf, so no real traffic is needed. The count is checked
        // without running the event loop, so the alert must be raised during this call.
        emit session.Gui->Engine().DevicesUpdated(devices);
        QCOMPARE(raised.size(), 1);
        QCOMPARE(raised.at(0).at(0).value<Alert>().Kind, AlertKind::DeviceDay);
        QCOMPARE(raised.at(0).at(0).value<Alert>().Title, QStringLiteral("Laptop used 1.50 GB today"));
    }

    // Uses a bare page with no settings loaded and no session. The button's result is a signal
    // carrying the sample, whose minutes and megabytes are therefore fixed text and not
    // measurements.
    void testButtonSendsTheSample()
    {
        AlertsPage page;
        QSignalSpy test(&page, &AlertsPage::TestRequested);
        QTest::mouseClick(page.findChild<QPushButton *>("TestButton"), Qt::LeftButton);
        QCOMPARE(test.size(), 1);
        const auto sample = test.at(0).at(0).value<Alert>();
        QCOMPARE(sample.Kind, AlertKind::Test);
        QCOMPARE(sample.Body, QStringLiteral("Throttle in 8 min at the current download rate: 23 MB left"));
    }
};

// Supplies main() with the application object that widgets need before they can be created, then
// runs the private slots as tests.
QTEST_MAIN(TestAlertsPage)
#include "tst_alertspage.moc"
