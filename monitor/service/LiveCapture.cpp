/*
 * Keeps a packet capture going on one device chosen by name. Start tries to open it at once;
 * OnTick then watches the running thread or, when there is none, counts ticks until the next try.
 * lost_ remembers that a loss has been reported, so OnTick neither repeats it nor announces a
 * return without one. The pcap device list passes to the thread through AllDevs in the shared
 * state, guarded by CounterLock.
 */
#include "monitor/service/LiveCapture.h"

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
    for (pcap_if_t *d = devs; d; d = d->next) names << QString::fromLocal8Bit(d->name);
    pcap_freealldevs(devs);
    return names;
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
        lost_ = true;
        report_(QStringLiteral("capture device \"%1\" is not there; trying again every %2 s").arg(device_).arg(retryTicks_));
    }
}

bool LiveCapture::TryOpen()
{
    pcap_if_t *devs = nullptr;
    char err[PCAP_ERRBUF_SIZE] = {};
    if (pcap_findalldevs(&devs, err) == -1) return false;
    // The thread is given a position, not a name. The index fits just this list, so the same list
    // is stored in AllDevs before the thread is resumed.
    int index = 0;
    pcap_if_t *d = devs;
    for (; d && QString::fromLocal8Bit(d->name) != device_; d = d->next) ++index;
    if (!d) {
        pcap_freealldevs(devs);
        return false;
    }
    // The list goes to the capture thread, which releases it once the device has been tried.
    {
        std::lock_guard lock(state_.CounterLock);
        if (state_.AllDevs) pcap_freealldevs(state_.AllDevs);
        state_.AllDevs = devs;
    }
    thread_ = std::make_unique<TSniffThread>(state_);
    thread_->DeviceIndex = index;
    thread_->Resume();
    return true;
}

void LiveCapture::OnTick()
{
    if (thread_) {
        const CaptureStatus s = thread_->Status();
        if (s == CaptureStatus::Capturing && lost_) {
            lost_ = false;
            report_(QStringLiteral("capturing on \"%1\" again").arg(device_));
        }
        if (s != CaptureStatus::Ended && s != CaptureStatus::OpenFailed) return;
        thread_->Stop();
        thread_.reset();
        ticksWaited_ = 0;
        if (!lost_) {
            lost_ = true;
            report_(QStringLiteral("capture on \"%1\" stopped; trying again every %2 s").arg(device_).arg(retryTicks_));
        }
        return;
    }
    // The tick that noticed the end is not counted: with retryTicks_ at 5, four further ticks
    // return here and the fifth tries the device.
    if (++ticksWaited_ < retryTicks_) return;
    ticksWaited_ = 0;
    TryOpen();
}

void LiveCapture::Stop()
{
    if (thread_) {
        thread_->Stop();
        thread_.reset();
    }
    // The thread is stopped first, so it can no longer be using the list freed here.
    std::lock_guard lock(state_.CounterLock);
    if (state_.AllDevs) {
        pcap_freealldevs(state_.AllDevs);
        state_.AllDevs = nullptr;
    }
}

bool LiveCapture::Capturing() const
{
    return thread_ && thread_->Status() == CaptureStatus::Capturing;
}

} // namespace tarnwick
