// No two figures shown for one tick contradict each other, in the window, the tray's tooltip and
// the service's /status, through a table of states run by the real model: normal, throttled
// (recovering and filling), cut off, off-peak and a monthly allowance used up.
#include "monitor/service/StatusFormat.h"
#include "support/WindowFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTest>

#include <optional>

using namespace tarnwick;
using tarnwick::test::Text;
using tarnwick::test::WindowFixture;

namespace {

std::optional<int> Seconds(const QString &text)
{
    static const QRegularExpression duration(QStringLiteral("(\\d+):(\\d\\d):(\\d\\d)"));
    const QRegularExpressionMatch m = duration.match(text);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toInt() * 3600 + m.captured(2).toInt() * 60 + m.captured(3).toInt();
}

bool Now(const QString &text) { return text == QLatin1String("now") || text.startsWith(QLatin1String("now (ends in ")); }

} // namespace

class TestFiguresAgree : public QObject {
    Q_OBJECT
private slots:
    void bucketStates_data();
    void bucketStates();
    void allowanceUsedUp();
};

void TestFiguresAgree::bucketStates_data()
{
    QTest::addColumn<int>("fill");
    QTest::addColumn<int>("download"); // bytes a second, for a minute before the figures are read
    QTest::addColumn<bool>("offPeak");
    QTest::addColumn<QString>("restriction");
    QTest::newRow("normal, filling") << 10000000 << 50000 << false << "none";
    QTest::newRow("normal, idle") << 10000000 << 0 << false << "none";
    QTest::newRow("throttled, recovering") << 80000000 << 0 << false << "THROTTLED";
    QTest::newRow("throttled, filling") << 80000000 << 60000 << false << "THROTTLED";
    QTest::newRow("cut off, recovering") << 96500000 << 0 << false << "CUT OFF";
    QTest::newRow("cut off, filling") << 96500000 << 90000 << false << "CUT OFF";
    QTest::newRow("off-peak, filling") << 30000000 << 50000 << true << "none";
    QTest::newRow("off-peak, throttled") << 120000000 << 0 << true << "THROTTLED";
}

void TestFiguresAgree::bucketStates()
{
    QFETCH(int, fill);
    QFETCH(int, download);
    QFETCH(bool, offPeak);
    QFETCH(QString, restriction);
    WindowFixture f;
    f.state.FapRecharge = 4096;
    f.state.FapMaxOnPeak = 96888422;
    f.state.FapMaxOffPeak = 267386880;
    f.state.ThrottleLimit = 64592281;
    f.state.CutOffMargin = 1000000;
    f.state.UseOffPeak = offPeak;
    f.state.OffPeakStart = 0.0;     // midnight ...
    f.state.OffPeakEnd = 0.999;     // ... to nearly the next: the whole test day is off-peak
    f.state.FapBytes = fill;
    TickResult last;
    connect(f.gui->Ticks, &TickBus::Ticked, this, [&last](const TickResult &r) { last = r; });
    for (int i = 0; i < 60; ++i) {
        f.Traffic(download, 0, download / 1000);
        {
            std::lock_guard lock(f.state.CounterLock);
            f.state.FapBytes = std::min<std::int64_t>(std::int64_t(f.state.FapBytes) + download, f.state.FapMax ? f.state.FapMax : 267386880);
        }
        f.Tick();
    }

    const QString bytesToThrottle = Text(*f.gui, "Label36"), bytesToCutOff = Text(*f.gui, "Label37");
    const QString timeToThrottle = Text(*f.gui, "Label15"), timeToCutOff = Text(*f.gui, "Label17");
    const QString shown = QStringList{restriction, bytesToThrottle, bytesToCutOff, timeToThrottle, timeToCutOff}.join(" | ");
    QCOMPARE(Text(*f.gui, "Label10"), restriction);
    QCOMPARE(last.OffPeak, offPeak);

    // No figure of the window is negative.
    for (const char *name : {"Label2", "Label4", "Label7", "Label9", "Label12", "Label14", "Label36", "Label37", "Label15",
                             "Label17", "Label21", "Label19", "Label32", "Label29", "Label30", "Label28", "Label33"})
        QVERIFY2(!Text(*f.gui, name).contains(QRegularExpression(QStringLiteral("-\\d"))), qPrintable(name + (": " + shown)));

    // A limit passed reads "now" in both its rows, and only then.
    const bool throttled = restriction != QLatin1String("none");
    const bool cutOff = restriction == QLatin1String("CUT OFF");
    QVERIFY2(Now(bytesToThrottle) == throttled && Now(timeToThrottle) == throttled, qPrintable(shown));
    QVERIFY2(Now(bytesToCutOff) == cutOff && Now(timeToCutOff) == cutOff, qPrintable(shown));
    // While recovering, a passed limit says when it ends; while filling it cannot.
    if (throttled) QCOMPARE(timeToThrottle.contains(QLatin1String("ends in")), download == 0);
    // The cut-off ends (at three quarters of the limit) before the throttle lifts.
    if (cutOff && download == 0) QVERIFY2(*Seconds(timeToCutOff) <= *Seconds(timeToThrottle), qPrintable(shown));
    // Filling below both limits: the throttle comes first.
    if (!throttled && download > 0) {
        QVERIFY2(Seconds(timeToThrottle) && Seconds(timeToCutOff), qPrintable(shown));
        QVERIFY2(*Seconds(timeToThrottle) <= *Seconds(timeToCutOff), qPrintable(shown));
    }
    if (!throttled && download == 0) QCOMPARE(timeToThrottle, QStringLiteral("-"));

    // The tray says the same.
    const QString tip = f.gui->TrayIcon1->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("Restrictions: ") + restriction), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("FAP level ") + Text(*f.gui, "Label12")), qPrintable(tip));
    if (cutOff && download == 0) QVERIFY2(tip.contains(QStringLiteral("Cut-off ends in ")), qPrintable(tip));
    if (throttled && !cutOff && download == 0) QVERIFY2(tip.contains(QStringLiteral("Throttle lifts in ")), qPrintable(tip));
    if (!throttled && download > 0) QVERIFY2(tip.contains(QStringLiteral("Time to throttle ") + timeToThrottle), qPrintable(tip));

    // And so does the service: a passed limit has no bytes to it.
    const QJsonObject status = QJsonDocument::fromJson(StatusJson(last, ServiceIdentity{})).object();
    QCOMPARE(status.value("restriction").toString(), restriction);
    QCOMPARE(status.value("bytes_to_throttle").isNull(), throttled);
    QCOMPARE(status.value("bytes_to_cut_off").isNull(), cutOff);
    if (!throttled) QVERIFY(status.value("bytes_to_throttle").toDouble() >= 0);
    if (!cutOff) QVERIFY(status.value("bytes_to_cut_off").toDouble() >= 0);
    const QByteArray metrics = MetricsText(last, ServiceIdentity{});
    QCOMPARE(metrics.contains("\ntarnwick_throttle_headroom_bytes "), !throttled);
    QCOMPARE(metrics.contains("\ntarnwick_cut_off_headroom_bytes "), !cutOff);
}

void TestFiguresAgree::allowanceUsedUp()
{
    WindowFixture f;
    AllowanceFigures a;
    a.CycleStart = 46357.0;
    a.CycleEnd = 46388.0;
    a.CountedSince = a.CycleStart;
    a.Allowance = 100LL * 1000000000;
    a.Used = 103LL * 1000000000;
    a.Left = 0;
    a.Slowed = true;
    a.DaysLeft = 12;
    a.LevelPercent = 0;
    TickResult r;
    r.Now = 46376.5;
    r.Allowance = a;
    f.gui->ShowTick(r);
    QCOMPARE(Text(*f.gui, "Label10"), QStringLiteral("Slowed"));
    // Used up: no time to run out, nothing negative left, and the tray agrees.
    QCOMPARE(Text(*f.gui, "Label15"), QStringLiteral("-"));
    QVERIFY(!Text(*f.gui, "Label4").contains(QRegularExpression(QStringLiteral("-\\d"))));
    const QString tip = f.gui->TrayIcon1->toolTip();
    QVERIFY2(tip.contains(QStringLiteral("Restrictions: Slowed")) && tip.contains(QStringLiteral("12 days left")) &&
                 tip.contains(QStringLiteral("Used 103")) && tip.contains(QStringLiteral("left 0")),
             qPrintable(tip));
    // Red in the window and in the tray, as grave as a cut-off.
    QCOMPARE(f.gui->findChild<QLabel *>("Label10")->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    QCOMPARE(f.gui->TrayPicture().pixelColor(8, 8), QColor(128, 0, 0));
}

QTEST_MAIN(TestFiguresAgree)
#include "tst_figuresagree.moc"
