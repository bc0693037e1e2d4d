// The monitor without windows: settings, capture or replay, the one-second tick, one status line
// per tick, and a JSON summary at the end.
#pragma once

namespace tarnwick {
int RunHeadless(int argc, char **argv);
}
