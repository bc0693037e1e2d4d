// The monitor window as a user reads it: what one tick writes into the labels, the bar, the
// trend signs and the chart; the menus, the details toggle and the on-top keeper.
#include "monitor/window/AboutBox.h"
#include "monitor/window/Guiunit.h"
#include "monitor/core/Core.h"
#include "support/WindowFixture.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>
#include <QChart>
#include <QValueAxis>
#include <QWidget>

using namespace tarnwick;
using tarnwick::test::Text;
using tarnwick::test::WindowFixture;

namespace {

QColor Foreground(TfrmGui &gui, const char *name)
{
    return gui.findChild<QWidget *>(QLatin1String(name))->palette().color(QPalette::WindowText);
}

QColor Background(TfrmGui &gui, const char *name)
{
    return gui.findChild<QWidget *>(QLatin1String(name))->palette().color(QPalette::Window);
}

bool Shown(TfrmGui &gui, const char *name)
{
    return !gui.findChild<QWidget *>(QLatin1String(name))->isHidden();
}

const QColor kLime(0, 255, 0), kYellow(255, 255, 0), kRed(255, 0, 0);

} // namespace

class TestGuiunit : public QObject {
    Q_OBJECT
private slots:
    void zeroCountersAreEmptyTexts();
    void numbersAreGroupedByTheLocale();
    void fullAllowanceFillsTheBar();
    void restrictionColours_data();
    void restrictionColours();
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
    void keeperRule_data();
    void keeperRule();
    void keeperRestoresOnlyWhenAllowed();
    void statusTextAndOpacity();
    void pingWithoutReplyShowsDash();
};

void TestGuiunit::zeroCountersAreEmptyTexts()
{
    WindowFixture f;
    f.state.TotalDown = 5000;
    f.state.DownSpeedAvg = 0.3f;
    f.gui->Resetdownloadedsofar1Click();
    {
        std::lock_guard<std::mutex> lock(f.state.CounterLock);
        f.state.DownSpeedAvg = 0.3f; // below a half: the pattern gives nothing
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
    f.state.TotalDown = 1234567;
    f.state.TotalUp = 9876543210LL;
    f.state.PacketsReceived = 1000;
    f.Traffic(0, 0, 2500);
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label2"), QStringLiteral("1,234,567"));
    QCOMPARE(Text(*f.gui, "Label32"), QStringLiteral("9,876,543,210"));
    QCOMPARE(Text(*f.gui, "Label28"), QStringLiteral("1,000"));
    QCOMPARE(Text(*f.gui, "Label29"), QStringLiteral("2,500"));

    f.gui->SetLocale(QLocale(QLocale::German));
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label2"), QStringLiteral("1.234.567"));
}

void TestGuiunit::fullAllowanceFillsTheBar()
{
    WindowFixture f;
    f.state.FapMaxOnPeak = 96888422;
    f.state.FapBytes = 0;
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label4"), QStringLiteral("96,888,422 / 96,888,422"));
    QCOMPARE(Text(*f.gui, "Label12"), QStringLiteral("100%"));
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
    QTest::newRow("at the throttle limit") << 64592281 << "none" << kLime;
    QTest::newRow("just above the throttle limit") << 64592282 << "THROTTLED" << kYellow;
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
        // While cut off the bytes to cut off are what must still recharge: negative.
        QVERIFY(Text(*f.gui, "Label37").startsWith(QLatin1Char('-')));
    }
}

void TestGuiunit::trendSign_data()
{
    QTest::addColumn<std::int32_t>("before");
    QTest::addColumn<std::int32_t>("after");
    QTest::addColumn<QString>("sign");
    QTest::newRow("no change: left") << 0 << 0 << "Image3";
    QTest::newRow("level fell: down") << 0 << 50000 << "Image2";
    QTest::newRow("level rose: up") << 50000 << 0 << "Image1";
}

void TestGuiunit::trendSign()
{
    QFETCH(std::int32_t, before);
    QFETCH(std::int32_t, after);
    QFETCH(QString, sign);
    WindowFixture f;
    f.state.FapRecharge = 0;
    f.state.FapBytes = before;
    f.Tick();
    f.state.FapBytes = after;
    f.Tick();
    for (const char *image : {"Image1", "Image2", "Image3"})
        QCOMPARE(Shown(*f.gui, image), sign == QLatin1String(image));
    QCOMPARE(f.state.PrevFapBytes, after);
}

void TestGuiunit::timesAreDashesWhenThereAreNone()
{
    WindowFixture f;
    f.state.FapRecharge = 0;
    f.state.FapBytes = 1000;
    f.Tick();
    QCOMPARE(Text(*f.gui, "Label14"), QStringLiteral("-"));
    QCOMPARE(Text(*f.gui, "Label15"), QStringLiteral("-"));
    QCOMPARE(Text(*f.gui, "Label17"), QStringLiteral("-"));

    // Draining above the throttle limit: the time until the throttle ends.
    f.state.FapRecharge = 7;
    f.state.ThrottleLimit = 100;
    f.state.FapBytes = 1007;
    f.Tick(); // 1000 left, 900 above the limit at 7 bytes a second
    QCOMPARE(Text(*f.gui, "Label15"), QStringLiteral("00:02:08"));
    QCOMPARE(Text(*f.gui, "Label14"), QStringLiteral("00:02:22"));
}

void TestGuiunit::lampsShowThisSecondsTraffic()
{
    WindowFixture f;
    f.Traffic(1500, 0);
    f.Tick();
    QCOMPARE(Background(*f.gui, "LMDSimplePanel2"), kRed);
    QCOMPARE(Background(*f.gui, "LMDSimplePanel3"), kLime);
    f.Traffic(0, 40);
    f.Tick();
    QCOMPARE(Background(*f.gui, "LMDSimplePanel2"), kLime);
    QCOMPARE(Background(*f.gui, "LMDSimplePanel3"), kRed);
}

void TestGuiunit::chartKeepsItsHistoryLength()
{
    WindowFixture f;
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
    const double at = f.now;
    f.Traffic(3000, 250);
    f.Tick();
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
    QCoreApplication::processEvents();
    // Top to bottom: Panel2, (Panel4 or) Panel3, Panel1, then the status bar, with no gap.
    auto *central = f.gui->centralWidget();
    auto top = [&](const char *name) {
        auto *w = f.gui->findChild<QWidget *>(QLatin1String(name));
        return w->mapTo(f.gui.get(), QPoint(0, 0)).y();
    };
    const int base = central->mapTo(f.gui.get(), QPoint(0, 0)).y();
    QCOMPARE(top("Panel2"), base);
    QCOMPARE(top("Panel3"), base + 94);
    QCOMPARE(top("Panel1"), base + 94 + 86);
    QCOMPARE(top("StatusBar1"), base + 94 + 86 + 16);
    QCOMPARE(f.gui->height(), top("StatusBar1") + 19);

    // Captions never run into their values, whatever font stands in for Arial.
    for (auto [caption, value] : {std::pair{"Label1", "Label2"}, {"Label3", "Label4"}, {"Label13", "Label14"},
                                  {"Label38", "Label36"}, {"Label35", "Label37"}, {"Label16", "Label15"},
                                  {"Label22", "Label21"}, {"Label31", "Label32"}, {"Label25", "Label30"},
                                  {"Label24", "Label28"}, {"Label11", "Label10"}}) {
        auto *c = f.gui->findChild<QLabel *>(QLatin1String(caption));
        auto *v = f.gui->findChild<QLabel *>(QLatin1String(value));
        QVERIFY2(c->x() + c->fontMetrics().horizontalAdvance(c->text()) < v->x(), caption);
    }
}

void TestGuiunit::longValuesShowInFull()
{
    // Ten-digit totals and the widest level and speeds a satellite link gives: no value is cut by
    // the control beside it. The packets received have the chart beside them: six digits fit.
    WindowFixture f;
    f.state.TotalDown = 9876543210LL;
    f.state.TotalUp = 9876543210LL;
    f.state.PacketsReceived = 999999;
    f.state.PacketsSent = 98765432;
    f.state.FapMaxOnPeak = 196888422;
    f.state.FapBytes = 188888;
    f.state.ThrottleLimit = -2000000000;
    f.state.AvgPacketSize = 1514.0f;
    f.Traffic(9999999, 999999, 99999);
    f.Tick();
    for (const char *name : {"Label2", "Label4", "Label7", "Label9", "Label14", "Label36", "Label37", "Label15",
                             "Label17", "Label21", "Label19", "Label32", "Label29", "Label30", "Label28", "Label33"}) {
        auto *value = f.gui->findChild<QLabel *>(QLatin1String(name));
        QVERIFY2(value->fontMetrics().horizontalAdvance(value->text()) <= value->width(),
                 qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), value->text())));
    }
}

void TestGuiunit::resetItems()
{
    WindowFixture f;
    f.state.TotalUp = 12345;
    f.state.TotalDown = 777;
    f.state.FapBytes = 90000000;
    f.state.CutOff = true;
    f.gui->findChild<QAction *>("Resetdownloadedsofar1")->trigger();
    QCOMPARE(f.state.TotalDown, std::int64_t(0));
    QCOMPARE(f.state.TotalUp, std::int64_t(12345));
    QCOMPARE(f.state.FapBytes, 90000000);
    QVERIFY(f.state.CutOff);
    QVERIFY(f.questions.isEmpty());

    f.answer = false;
    f.gui->findChild<QAction *>("Resetallcounters1")->trigger();
    QCOMPARE(f.questions, QStringList{QStringLiteral("Reset all counters?")});
    QCOMPARE(f.state.FapBytes, 90000000);
    QVERIFY(f.state.CutOff);

    f.answer = true;
    f.gui->findChild<QAction *>("Resetallcounters1")->trigger();
    QCOMPARE(f.state.FapBytes, 0);
    QVERIFY(!f.state.CutOff);
    QCOMPARE(f.state.TotalUp, std::int64_t(12345));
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
    QCOMPARE(toggled.size(), 2);
    QCOMPARE(toggled.at(0).at(0).toBool(), true);
    QCOMPARE(toggled.at(1).at(0).toBool(), false);

    f.gui->SetAlwaysOnTopChecked(true);
    QVERIFY(item->isChecked());
}

void TestGuiunit::menusAndAboutBoxTexts()
{
    WindowFixture f;
    auto captions = [](const QList<QAction *> &actions) {
        QStringList out;
        for (QAction *a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    };
    QCOMPARE(f.gui->windowTitle(), QStringLiteral("Tarnwick"));
    QCOMPARE(captions(f.gui->PopupMenu1->actions()),
             (QStringList{"Show", "Minimize", "-", "Always on top", "-",
                          "Reset interface counters ( does not affect FAP calculations )", "Reset FAP level", "-",
                          "Close"}));
    QStringList menus;
    for (QAction *menu : f.gui->menuBar()->actions())
        menus << menu->text() + QLatin1Char(':') + captions(menu->menu()->actions()).join(QLatin1Char('|'));
    QCOMPARE(menus, (QStringList{"File:Close", "Tools:Options...|History...",
                                 "Help:Internet and other satellite services from Kelvara|Kelvara Software|"
                                 "Tarnwick on the web|-|About"}));

    TAboutBox &about = *f.gui->AboutBox;
    QCOMPARE(about.windowTitle(), QStringLiteral("About Tarnwick"));
    QCOMPARE(about.Label1->text(), QStringLiteral("Tarnwick"));
    QCOMPARE(about.Label3->text(), QStringLiteral("Version: 1.11"));
    QCOMPARE(about.OKButton->text(), QStringLiteral("OK"));
    for (auto [label, text] : {std::pair{about.Label7, "Tarnwick on the web"},
                               {about.Label6, "Internet trough satellite from Kelvara"},
                               {about.Label8, "Kelvara Software"}}) {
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
    QCOMPARE(close.size(), 2);

    f.gui->findChild<QAction *>("InternetandothersatelliteservicesfromKelvara1")->trigger();
    f.gui->findChild<QAction *>("KelvaraSoftware1")->trigger();
    f.gui->findChild<QAction *>("Tarnwickontheweb1")->trigger();
    f.gui->AboutBox->Label7Click();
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

void TestGuiunit::keeperRule_data()
{
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("onTop");
    QTest::addColumn<bool>("options");
    QTest::addColumn<bool>("about");
    QTest::addColumn<bool>("raise");
    QTest::newRow("shown, on top, nothing else open") << true << true << false << false << true;
    QTest::newRow("hidden to the tray") << false << true << false << false << false;
    QTest::newRow("on top not chosen") << true << false << false << false << false;
    QTest::newRow("options form open") << true << true << true << false << false;
    QTest::newRow("About box open") << true << true << false << true << false;
}

void TestGuiunit::keeperRule()
{
    QFETCH(bool, visible);
    QFETCH(bool, onTop);
    QFETCH(bool, options);
    QFETCH(bool, about);
    QFETCH(bool, raise);
    QCOMPARE(TfrmGui::KeeperShouldRaise(visible, onTop, options, about), raise);
}

void TestGuiunit::keeperRestoresOnlyWhenAllowed()
{
    WindowFixture f;
    QWidget options;
    f.gui->SetOptionsForm(&options);
    f.gui->Timer1->stop();
    f.gui->show();
    f.state.OnTop = true;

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
    QVERIFY(qAbs(f.gui->windowOpacity() - 128.0 / 255.0) < 0.01);
    f.gui->SetOpacity(255);
    QCOMPARE(f.gui->windowOpacity(), 1.0);
}

void TestGuiunit::pingWithoutReplyShowsDash()
{
    WindowFixture f;
    QCOMPARE(Text(*f.gui, "Label27"), QStringLiteral("0"));
    f.gui->Ping1EchoReply(0);
    QCOMPARE(Text(*f.gui, "Label27"), QStringLiteral("-"));
}

QTEST_MAIN(TestGuiunit)
#include "tst_guiunit.moc"
