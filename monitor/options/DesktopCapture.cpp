#include "monitor/options/DesktopCapture.h"

#include "monitor/engine/MonitorEngine.h"
#include "monitor/window/Guiunit.h"

namespace tarnwick {

DesktopCapture::DesktopCapture(MonitorEngine &engine, const QString &device, TfrmGui *gui, QObject *parent)
    : QObject(parent), engine_(engine), gui_(gui)
{
    engine_.SetReporter([this](const QString &text) { Show(text); });
    // The first failure to open the device is said in a message box, once; the retries after it
    // say what happens in the status line only.
    engine_.StartLive(device, true);
    // After the capture's own look at the tick.
    connect(&engine_.Bus(), &TickBus::Ticked, this, &DesktopCapture::OnTick);
}

DesktopCapture::~DesktopCapture()
{
    Stop();
    engine_.SetReporter([gui = gui_](const QString &text) {
        if (gui && frmGui == gui) gui->SetStatusText(text);
    });
}

void DesktopCapture::Stop()
{
    if (LiveCapture *live = engine_.Live()) live->Stop();
}

LiveCapture &DesktopCapture::Live()
{
    return *engine_.Live();
}

void DesktopCapture::OnTick(const TickResult &r)
{
    loss_.Add(r.CaptureDroppedFrames);
    if (engine_.Live() && !engine_.Live()->Problem().isEmpty()) return; // the loss of the capture is what the line says
    const std::int64_t lost = loss_.LastMinute();
    if (lost > 0) {
        Show(QStringLiteral("%1 frames lost in the last minute: the computer could not keep up with the traffic").arg(lost));
        lossShown_ = true;
    } else if (lossShown_) {
        lossShown_ = false;
        // Cleared only when nothing else has written the line since.
        if (gui_ && gui_->StatusText() == shown_) Show(QString());
    }
}

void DesktopCapture::Show(const QString &text)
{
    shown_ = text;
    if (gui_) gui_->SetStatusText(text);
}

} // namespace tarnwick
