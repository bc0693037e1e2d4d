// The capture helper's command line: a device name and the few settings of its capture, or one
// numeric IPv4 address to send a single echo request to. Nothing else is taken from the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::helper {

// Exit statuses, distinct so that a caller can tell the cases apart without reading the text.
enum ExitStatus : int {
    kStopped = 0,        // SIGTERM/SIGINT, the reader went away, or an echo reply arrived
    kNoReply = 1,        // --ping: no reply within the time-out
    kUsage = 2,          // an argument it does not know, or a value out of range
    kNotADevice = 3,     // the name is not one the capture library lists
    kNoPermission = 4,   // the device exists, but this user may not capture on it (or not send a raw echo)
    kOpenFailed = 5,     // the device could not be opened for another reason
    kDeviceGone = 6,     // the capture ended while running: the device went away or went down
    kOutputFailed = 7,   // the stream could not be written (other than a reader that left)
};

inline constexpr int kDefaultSnapLength = 128;

struct CaptureOptions {
    std::string Device;
    int SnapLength = kDefaultSnapLength;
    int BufferKiB = 0; // 0: the library's default
    bool Promiscuous = true;
};

struct PingOptions {
    std::uint32_t Address = 0; // host byte order
    int Ttl = 64;
    int Size = 32;
    int TimeoutMs = 10000;
};

struct Options {
    bool Help = false;
    bool Version = false;
    std::optional<CaptureOptions> Capture;
    std::optional<PingOptions> Ping;
};

// Parses the arguments after the program name. Nothing, with `error` saying why, when an argument
// is not known, a value is missing or out of range, or the two modes are mixed.
std::optional<Options> ParseOptions(const std::vector<std::string> &args, std::string &error);

// A dotted-decimal IPv4 address in canonical form (no leading zeros, four parts); nothing otherwise.
std::optional<std::uint32_t> ParseDottedAddress(const std::string &text);

extern const char *const kUsageText;

} // namespace tarnwick::helper
