/*
 * Keeps one sniffer thread going on a named device and turns its end or absence into a single
 * report. Start makes the first attempt; after that OnTick drives everything by polling the
 * thread's status, dropping a finished thread and counting ticks until the next try. TryOpen
 * builds a fresh thread for each attempt, and Lost records the reason in the shared MonitorState.
 * The ring of running totals is separate and only does arithmetic.
 */
#include "monitor/engine/LiveCapture.h"

#include "monitor/core/Core.h"

#include <pcap/pcap.h>

#include <mutex>

namespace tarnwick {

std::optional<QStringList> CaptureDeviceNames(QString &error)
{
    pcap_if_t *devs = nullptr;
    char err[PCAP_ERRBUF_SIZE] = {};
    if (pcap_findalldevs(&devs, err) == -1) {
        error = QString::fromLocal8Bit(err);
        return std::nullopt;
    }
    QStringList names;
    // The names are copied out here because the list's memory goes with pcap_freealldevs.
    for (pcap_if_t *d = devs; d; d = d->next) names << QString::fromLocal8Bit(d->name);
    pcap_freealldevs(devs);
    return names;
}

void RecentLoss::Add(std::int64_t total)
{
    totals_[next_] = total;
    next_ = (next_ + 1) % 61;
    if (filled_ < 61) ++filled_;
}

std::int64_t RecentLoss::LastMinute() const
{
    if (filled_ == 0) return 0;
    // Adding 60 modulo 61 steps back one slot without going negative. After 3 adds next_ is 3, so
    // newest is 2 and oldest 0; after 62 adds next_ is 1, newest is 0 and oldest 1, the total from
    // 60 ticks earlier.
    const int newest = (next_ + 60) % 61;
    // Sixty ticks back, or the first tick seen when there are not so many yet.
    const int oldest = filled_ < 61 ? 0 : next_;
    return totals_[newest] - totals_[oldest];
}

LiveCapture::LiveCapture(MonitorState &state, QString device, std::function<void(const QString &)> report, int retryTicks)
    : state_(state), device_(std::move(device)), report_(std::move(report)), retryTicks_(retryTicks)
{
}

LiveCapture::~LiveCapture()
{
    Stop();
}

void LiveCapture::Start()
{
    if (!TryOpen()) {
        if (ReportFirstOpenFailure) ReportError(QStringLiteral("Could not open device"));
        // A missing device uses up the first attempt, so a later open failure is not reported
        // through ReportError.
        attempted_ = true;
        lost_ = true;
        const QString text = QStringLiteral("capture device \"%1\" is not there; trying again every %2 s").arg(device_).arg(retryTicks_);
        state_.CaptureProblem = QStringLiteral("capture device \"%1\" is not there").arg(device_);
        state_.CaptureDenied = CaptureDenial::None;
        reported_ = text;
        report_(text);
    }
}

bool LiveCapture::TryOpen()
{
    // Only a device the library lists now is tried: the helper refuses any other name.
    QString error;
    const auto names = CaptureDeviceNames(error);
    if (!names || !names->contains(device_)) return false;
    thread_ = std::make_unique<TSniffThread>(state_);
    thread_->DeviceName = device_;
    thread_->Helper = Helper;
    thread_->Devices = Devices;
    thread_->ReportOpenFailure = ReportFirstOpenFailure && !attempted_;
    attempted_ = true;
    // The thread's settings must all be in place before it runs; true means only that it was
    // started, not that the device opened.
    thread_->Resume();
    return true;
}

void LiveCapture::Lost(const QString &reason, CaptureDenial denial)
{
    state_.CaptureProblem = reason.isEmpty() ? QStringLiteral("capture on \"%1\" stopped").arg(device_) : reason;
    state_.CaptureDenied = denial;
    QString text = QStringLiteral("capture on \"%1\" stopped; trying again every %2 s").arg(device_).arg(retryTicks_);
    if (!reason.isEmpty()) text += QStringLiteral(" (%1)").arg(reason);
    lost_ = true;
    // The state above is refreshed even when the text repeats; a different reason changes the text
    // and is reported.
    if (text == reported_) return;
    reported_ = text;
    report_(text);
}

void LiveCapture::OnTick()
{
    if (thread_) {
        const CaptureStatus s = thread_->Status();
        if (s == CaptureStatus::Capturing && lost_) {
            lost_ = false;
            // Forgetting the last text lets the same loss be reported again after a recovery.
            reported_.clear();
            state_.CaptureProblem.clear();
            state_.CaptureDenied = CaptureDenial::None;
            report_(QStringLiteral("capturing on \"%1\" again").arg(device_));
        } else if (s == CaptureStatus::Capturing) {
            state_.CaptureProblem.clear();
            state_.CaptureDenied = CaptureDenial::None;
        }
        if (s != CaptureStatus::Ended && s != CaptureStatus::OpenFailed) return;
        // Reason and denial are read before the reset destroys the thread that holds them.
        const QString reason = thread_->Problem();
        const CaptureDenial denial = thread_->Denial();
        thread_->Stop();
        thread_.reset();
        ticksWaited_ = 0;
        Lost(reason, denial);
        return;
    }
    // With retryTicks_ at 5, four ticks return here and the fifth tries the device.
    if (++ticksWaited_ < retryTicks_) return;
    ticksWaited_ = 0;
    if (!TryOpen()) Lost(QStringLiteral("capture device \"%1\" is not there").arg(device_));
}

void LiveCapture::Stop()
{
    if (thread_) {
        thread_->Stop();
        thread_.reset();
    }
}

bool LiveCapture::Capturing() const
{
    return thread_ && thread_->Status() == CaptureStatus::Capturing;
}

} // namespace tarnwick
