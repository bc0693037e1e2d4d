#include "monitor/capture/Replay.h"

#include "monitor/capture/PcapStream.h"
#include "monitor/capture/SniffThread.h"

#include <QDateTime>
#include <pcap/pcap.h>

#include <climits>
#include <cstdint>

namespace tarnwick {

namespace {
constexpr std::int64_t MicrosecondsPerSecond = 1000000;
}

ReplayOutcome ReplayOnCaptureClock(const QString &path, MonitorState &state,
                                   const std::function<bool(int k, double unixSeconds)> &tick,
                                   const ReplayQuietTicks &quiet, CountedFrames *devices)
{
    ReplayOutcome outcome;
    CaptureFileReader file;
    if (!file.Open(path)) {
        outcome.Error = CaptureFileError(path, file.Error().c_str());
        return outcome;
    }

    CaptureContext context;
    context.State = &state;
    context.LinkType = file.LinkType();
    context.Devices = devices;

    // The frames of a tick are counted in batches that take the counter lock once; every tick,
    // and the question whether ticks can be passed over, sees them all counted. A batch keeps
    // frames where they lie in the reader's block, and is counted before the block is read again.
    FrameBatch batch;
    file.BeforeRead = [&] { batch.Count(context); };
    const bool inPlace = file.InPlace();
    pcap_pkthdr frame;
    const pcap_pkthdr *header = &frame;
    const unsigned char *bytes = nullptr;
    CaptureFileReader::Next next = file.Read(frame, bytes);
    if (next != CaptureFileReader::Next::Frame) {
        // No frame at all: there is no capture clock, so the one tick runs at the present time.
        outcome.Ticks = 1;
        tick(0, double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
    } else {
        // Whole microseconds keep the boundaries exact: a frame stamped t0 + k belongs to tick k + 1.
        const std::int64_t t0 = std::int64_t(header->ts.tv_sec) * MicrosecondsPerSecond + header->ts.tv_usec;
        const double t0Seconds = double(header->ts.tv_sec) + double(header->ts.tv_usec) / 1e6;
        int k = 0;
        bool counted = false; // a frame was counted since the last tick ran: the next tick must run
        auto runTick = [&]() {
            if (k == INT_MAX) return false; // a stamp some 68 years on is broken: the run ends there
            counted = false;
            ++outcome.Ticks;
            const bool goOn = tick(k, t0Seconds + k);
            ++k;
            return goOn;
        };
        bool goOn = runTick();
        while (goOn && next == CaptureFileReader::Next::Frame) {
            const std::int64_t stamp = std::int64_t(header->ts.tv_sec) * MicrosecondsPerSecond + header->ts.tv_usec;
            while (goOn && stamp >= t0 + std::int64_t(k) * MicrosecondsPerSecond) {
                batch.Count(context);
                if (quiet && !counted && stamp >= t0 + std::int64_t(k + 1) * MicrosecondsPerSecond) {
                    // The frame belongs to tick `until`; the ticks before it see no frame.
                    const std::int64_t due = (stamp - t0) / MicrosecondsPerSecond + 1;
                    const int until = due > INT_MAX ? INT_MAX : int(due);
                    long long passed = quiet(k, t0Seconds + k, until);
                    if (passed > until - k) passed = until - k;
                    if (passed > 0) {
                        k += int(passed);
                        outcome.Ticks += int(passed);
                        continue;
                    }
                }
                goOn = runTick();
            }
            if (!goOn) break;
            if (inPlace) batch.AddInPlace(header, bytes);
            else batch.Add(header, bytes);
            if (batch.Full()) batch.Count(context);
            counted = true;
            next = file.Read(frame, bytes);
        }
        batch.Count(context); // the frames before the end of the file, or before it broke off
        if (goOn) runTick();
    }
    file.BeforeRead = nullptr;
    if (next == CaptureFileReader::Next::Broken) {
        outcome.Error = CaptureFileError(path, file.Error().c_str());
    } else {
        outcome.Ok = true;
    }
    return outcome;
}

} // namespace tarnwick
