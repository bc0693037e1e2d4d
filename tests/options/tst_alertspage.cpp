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

// The first two tests reach the page through the whole options form, the allowance and button
// tests use an AlertsPage by itself, and the tick test runs a DesktopSession. Controls are found
// by object name, so renaming one in the page makes findChild return null here.
class TestAlertsPage : public QObject {
    Q_OBJECT
private slots:
    void isATabShowingTheSavedSettings()
    {
        // Four keys differ from the defaults, while CutOffMinutes and Throttled are left out of
        // the file: the 10 and the checked box below show that a missing key falls back to its
        // default.
        OptionsFixture f;
        f.Write("tarnwick.ini", "[Alerts]\nThrottleMinutes=25\nLevels=0\nLevelThresholds=60,80\nOffPeak=0\n");
        TfrmMain form(f.Options());
        auto *tabs = Controls(&form).PageControl1;
        auto *page = form.findChild<AlertsPage *>();
        QVERIFY(page);
        QCOMPARE(tabs->tabText(tabs->indexOf(page)), QStringLiteral("Alerts"));
        QCOMPARE(page->findChild<QSpinBox *>("ThrottleMinutesSpin")->value(), 25);
        QCOMPARE(page->findChild<QSpinBox *>("CutOffMinutesSpin")->value(), 10);
        QVERIFY(!page->findChild<QCheckBox *>("LevelsCheck")->isChecked());
        // Levels=0 disables the thresholds edit but does not blank it; the saved 60,80 still
        // shows, with a space after the comma.
        QVERIFY(!page->findChild<QLineEdit *>("LevelThresholdsEdit")->isEnabled());
        QCOMPARE(page->findChild<QLineEdit *>("LevelThresholdsEdit")->text(), QStringLiteral("60, 80"));
        QVERIFY(!page->findChild<QCheckBox *>("OffPeakCheck")->isChecked());
        QVERIFY(page->findChild<QCheckBox *>("ThrottledCheck")->isChecked());
    }

    void acceptanceSavesTheChoicesAndAnnouncesThem()
    {
        OptionsFixture f;
        TfrmMain form(f.Options());
        // The form refuses acceptance while no adapter is selected, and then there would be
        // nothing saved or announced to look at.
        Controls(&form).ListBox1->setCurrentRow(0);
        auto *page = form.findChild<AlertsPage *>();
        QSignalSpy accepted(page, &AlertsPage::Accepted);
        page->findChild<QCheckBox *>("ThrottleTimeCheck")->setChecked(false);
        page->findChild<QSpinBox *>("CutOffMinutesSpin")->setValue(3);
        // The word, the empty entry and the second 95 are dropped and the rest is sorted, so 70,95
        // is saved.
        page->findChild<QLineEdit *>("LevelThresholdsEdit")->setText("95, abc, 70,, 95");
        QCOMPARE(page->findChild<QLineEdit *>("AllowanceThresholdsEdit")->text(), QStringLiteral("50, 75, 90"));
        page->findChild<QLineEdit *>("AllowanceThresholdsEdit")->setText("80, 40");
        page->findChild<QCheckBox *>("LiftedCheck")->setChecked(false);
        form.Button1Click();

        QCOMPARE(accepted.size(), 1);
        // The settings travel as the signal's first argument.
        const auto sent = accepted.at(0).at(0).value<AlertSettings>();
        IniFile ini(f.Dir() + "tarnwick.ini");
        QCOMPARE(ini.ReadString("Alerts", "ThrottleTime", "?"), QStringLiteral("0"));
        QCOMPARE(ini.ReadString("Alerts", "CutOffMinutes", "?"), QStringLiteral("3"));
        QCOMPARE(ini.ReadString("Alerts", "LevelThresholds", "?"), QStringLiteral("70,95"));
        QCOMPARE(ini.ReadString("Alerts", "AllowanceThresholds", "?"), QStringLiteral("40,80"));
        QCOMPARE(ini.ReadString("Alerts", "Lifted", "?"), QStringLiteral("0"));
        QVERIFY(ini.ValueExists("System", "tsht")); // the dialog's own keys are written as before
        // What the running alerts are told must equal what the next start would read from the
        // file, including the tidied thresholds.
        QCOMPARE(sent, LoadAlertSettings(f.Dir()));
        // Acceptance also rewrites the edit, so the user sees the list that was really kept: "70,
        // 95" here, "70,95" in the file.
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
        // Only the row's key is off. Every other box must then be checked, which shows that no
        // second box is tied to this key.
        f.Write("tarnwick.ini", QStringLiteral("[Alerts]\n%1=0\n").arg(key));
        AlertsPage page;
        page.Show(LoadAlertSettings(f.Dir()));
        auto box = [&](const QString &k) { return page.findChild<QCheckBox *>(k + "Check"); };
        for (const QString &k : kAllowanceKeys) {
            QVERIFY(box(k));
            QCOMPARE(box(k)->isChecked(), k != key);
        }

        // The next key in the list, wrapping at the end: for AllowanceLevels, index 4 of 5, (4 +
        // 1) % 5 gives 0, Projection. It is therefore never the key itself.
        const QString other = kAllowanceKeys.at((kAllowanceKeys.indexOf(key) + 1) % kAllowanceKeys.size());
        // Both boxes are turned against what was loaded, one on and one off, so a box that writes
        // to another's key or is not written at all is noticed.
        box(key)->setChecked(true);
        box(other)->setChecked(false);
        page.Accept(f.Dir());
        IniFile ini(f.Dir() + "tarnwick.ini");
        QCOMPARE(ini.ReadString("Alerts", key, "?"), QStringLiteral("1"));
        QCOMPARE(ini.ReadString("Alerts", other, "?"), QStringLiteral("0"));
        QCOMPARE(LoadAlertSettings(f.Dir()), page.Values());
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
        options.SavesLevel = savesLevel;
        DesktopSession session(std::move(options));
        auto *center = session.Gui->findChild<AlertCenter *>(QStringLiteral("Alerts"));
        QVERIFY(center);
        QSignalSpy raised(center, &AlertCenter::Raised);
        // One result serves both ticks, so the second differs from the first only in the level and
        // the throttled flag.
        TickResult r;
        r.FapMax = 100000000;
        r.ThrottleLimit = 60000000;
        // A first tick far below the limit and not throttled gives the alerts a state to compare
        // the next one with.
        r.FapBytes = 1000;
        session.Gui->Ticks->Publish(r);
        // One byte past the ThrottleLimit of 60000000. Several level thresholds are crossed in
        // this one step, yet only one level alert is expected, followed by the throttled one.
        r.FapBytes = 60000001;
        r.Throttled = true;
        session.Gui->Ticks->Publish(r);
        QCOMPARE(raised.size(), 2); // past the highest level threshold, and throttled
        QCOMPARE(raised.at(0).at(0).value<Alert>().Kind, AlertKind::Level);
        QCOMPARE(raised.at(1).at(0).value<Alert>().Kind, AlertKind::Throttled);
        // Both rows raise the same alerts; only the trace in the settings file depends on
        // SavesLevel.
        QCOMPARE(IniFile(f.Dir() + "tarnwick.ini").ValueExists("Alerts", "Restriction"), savesLevel);
    }

    void testButtonSendsTheSample()
    {
        // The page is never given settings, so the sample cannot depend on what the user has
        // saved.
        AlertsPage page;
        QSignalSpy test(&page, &AlertsPage::TestRequested);
        QTest::mouseClick(page.findChild<QPushButton *>("TestButton"), Qt::LeftButton);
        QCOMPARE(test.size(), 1);
        const auto sample = test.at(0).at(0).value<Alert>();
        QCOMPARE(sample.Kind, AlertKind::Test);
        QCOMPARE(sample.Body, QStringLiteral("Throttle in 8 min at the current download rate: 23 MB left"));
    }
};

QTEST_MAIN(TestAlertsPage)
#include "tst_alertspage.moc"
