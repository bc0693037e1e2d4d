#include "monitor/options/DesktopCapture.h"

#include "monitor/window/Guiunit.h"

namespace tarnwick {

DesktopCapture::DesktopCapture(MonitorState &state, const QString &device, TfrmGui *gui, QObject *parent)
    : QObject(parent), live_(state, device, [this](const QString &text) { Show(text); }), gui_(gui)
{
    // The Parts' message box for a device that cannot be opened comes once; the retries after it
    // say what happens in the status line only.
    live_.ReportFirstOpenFailure = true;
    if (gui_) connect(gui_->Ticks, &TickBus::Ticked, this, &DesktopCapture::OnTick);
    live_.Start();
}

DesktopCapture::~DesktopCapture()
{
    Stop();
}

void DesktopCapture::Stop()
{
    live_.Stop();
}

void DesktopCapture::OnTick(const TickResult &r)
{
    live_.OnTick();
    loss_.Add(r.CaptureDroppedFrames);
    if (!live_.Problem().isEmpty()) return; // the loss of the capture is what the line says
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
