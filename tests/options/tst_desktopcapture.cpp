// The desktop's live capture: a device that is not there is said once in the Parts' message box
// and then in the status line at every change, tried again every 5 s; frames lost in the last
// minute are said in the status line while it lasts.
#include "monitor/capture/SniffThread.h"
#include "monitor/core/Core.h"
#include "monitor/options/DesktopCapture.h"
#include "monitor/window/Guiunit.h"

#include <QtTest>
#include <pcap/pcap.h>

using namespace tarnwick;

class TestDesktopCapture : public QObject {
    Q_OBJECT

    QStringList reports_;

private slots:
    void init()
    {
        reports_.clear();
        SetErrorReporter([this](const QString &text) { reports_ << text; });
    }
    void cleanup() { SetErrorReporter(nullptr); }

    void aMissingDeviceIsSaidOnceAndThenInTheStatusLine()
    {
        MonitorState state;
        TfrmGui gui(state);
        DesktopCapture capture(gui.Engine(), QStringLiteral("tw-no-such0"), &gui);
        QCOMPARE(reports_, QStringList{QStringLiteral("Could not open device")});
        QCOMPARE(gui.StatusText(), QStringLiteral("capture device \"tw-no-such0\" is not there; trying again every 5 s"));
        for (int i = 0; i < 12; ++i) gui.Ticks->Publish(TickResult{});
        QCOMPARE(reports_.size(), 1); // the retries do not bring the message box back
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("capture on \"tw-no-such0\" stopped; trying again every 5 s")));
        QVERIFY(gui.StatusText().contains(QStringLiteral("is not there")));
        QVERIFY(!state.CaptureProblem.isEmpty());
    }

    void framesLostInTheLastMinuteAreSaidWhileTheyLast()
    {
        char errbuf[PCAP_ERRBUF_SIZE] = {};
        pcap_t *probe = pcap_open_live("lo", 128, 0, 100, errbuf);
        if (!probe) QSKIP("capturing on lo needs capture rights");
        pcap_close(probe);
        MonitorState state;
        TfrmGui gui(state);
        DesktopCapture capture(gui.Engine(), QStringLiteral("lo"), &gui);
        TSniffThread *thread = capture.Live().Thread();
        QVERIFY(thread);
        QVERIFY(thread->WaitUntilOpened(std::chrono::seconds(20)));
        QCOMPARE(thread->Status(), CaptureStatus::Capturing);
        gui.SetStatusText(QString());
        TickResult r;
        r.CaptureDroppedFrames = 3; // lost before: not in this minute
        gui.Ticks->Publish(r);
        QCOMPARE(gui.StatusText(), QString());
        r.CaptureDroppedFrames = 15;
        gui.Ticks->Publish(r);
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("12 frames lost in the last minute")));
        for (int i = 0; i < 59; ++i) gui.Ticks->Publish(r);
        QVERIFY(gui.StatusText().startsWith(QStringLiteral("12 frames lost in the last minute")));
        gui.Ticks->Publish(r);
        QCOMPARE(gui.StatusText(), QString());
        QVERIFY(reports_.isEmpty());
    }
};

QTEST_MAIN(TestDesktopCapture)
#include "tst_desktopcapture.moc"
