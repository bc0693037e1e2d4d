// Replay of a capture file on the capture's own clock, for the headless mode: the frames and the
// one-second ticks interleave by the frames' time stamps, so a replay is deterministic and an
// hour of capture runs in well under a second.
#pragma once

#include "monitor/core/MonitorState.h"

#include <QString>
#include <functional>

namespace tarnwick {

struct ReplayOutcome {
    bool Ok = false;
    QString Error;
    int Ticks = 0;
};

// Feeds the frames of `path` to PacketHandler in order on the calling thread. Tick k runs at
// capture time t0 + k seconds (t0 = first frame's stamp; tick 0 before any frame) and sees
// exactly the frames stamped before that moment; after the last frame one more tick runs.
// tick(k, unixSeconds) returns false to stop early (--ticks N, Ctrl-C).
// An empty file runs tick 0 only, at the current time of day. A file that cannot be opened runs
// no tick: Ok is false and Error a one-line message naming the file. A file that breaks off part
// way (a truncated last frame) ends like the end of the file, final tick included, and then
// reports Ok false with the library's reason in Error. Ticks counts the ticks that ran,
// including one that returned false.
//
// quiet(k, unixSeconds, until), when given, is asked before tick k whenever tick k and the ticks
// after it up to tick `until` (> k) see no frame: it returns how many of the ticks k..until-1 to pass over without
// running them (0: none). Ticks passed over count in k and in Ticks as if they had run; the
// caller answers only for ticks that would have changed nothing.
using ReplayQuietTicks = std::function<long long(int k, double unixSeconds, int until)>;
// `devices`, when given, is told of every frame counted (per-device counting).
class CountedFrames;
ReplayOutcome ReplayOnCaptureClock(const QString &path, MonitorState &state,
                                   const std::function<bool(int k, double unixSeconds)> &tick,
                                   const ReplayQuietTicks &quiet = {}, CountedFrames *devices = nullptr);

} // namespace tarnwick
