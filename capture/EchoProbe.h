// One ICMP echo over a raw socket, for a program that may open neither a raw socket nor an ICMP
// datagram socket itself: the socket is opened, the privileges given up, then the echo sent.
#pragma once

#include "HelperOptions.h"

namespace tarnwick::helper {

// Prints the round-trip time in microseconds on standard output and returns kStopped when the
// reply came; kNoReply after the time-out; kNoPermission when no raw socket can be had.
int RunEcho(const PingOptions &options);

} // namespace tarnwick::helper
