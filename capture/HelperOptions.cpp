/*
 * Turns the command line into either a capture request or a ping request, or into an error
 * message. ParseOptions walks the arguments once, collecting both kinds of settings side by side,
 * and decides only after the loop which kind was asked for and whether the mixture is allowed.
 * ParseNumber and ParseDottedAddress check single values and report failure as an empty optional,
 * which ParseOptions words into the error text.
 */
#include "HelperOptions.h"

#include <charconv>

namespace tarnwick::helper {

// The ranges printed here repeat the limits passed to number() in ParseOptions; change both
// together.
const char *const kUsageText =
    "Usage: tarnwick-capture [--snaplen N] [--buffer-size KIB] [--no-promiscuous] DEVICE\n"
    "       tarnwick-capture --ping ADDRESS [--ttl N] [--size N] [--timeout MS]\n"
    "\n"
    "Captures on DEVICE (a name that the capture library lists) and writes the frames to standard\n"
    "output as a pcap stream; once a second it writes the capture statistics to file descriptor 3\n"
    "when that is a pipe. With --ping it sends one ICMP echo request to ADDRESS (dotted decimal)\n"
    "and prints the round-trip time in microseconds.\n"
    "\n"
    "  --snaplen N          bytes kept of each frame (16 to 65535, default 128)\n"
    "  --buffer-size KIB    the kernel's capture buffer in KiB (1 to 1048576, default the library's)\n"
    "  --no-promiscuous     do not put the device into promiscuous mode\n"
    "  --ttl N              time-to-live of the echo request (1 to 255, default 64)\n"
    "  --size N             data bytes of the echo request (0 to 65499, default 32)\n"
    "  --timeout MS         wait for the reply at most MS milliseconds (1 to 60000, default 10000)\n"
    "  --help, --version\n";

namespace {

// The whole text must be a number: from_chars stops at the x of "64x", so ptr falls short of end,
// and it takes no leading space or plus sign. A value too large for int comes back in ec.
std::optional<int> ParseNumber(const std::string &text, int low, int high)
{
    int value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) return std::nullopt;
    return value;
}

} // namespace

std::optional<std::uint32_t> ParseDottedAddress(const std::string &text)
{
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping after four digits keeps value from overflowing on long input, while the fourth
        // digit is still seen and refused below.
        while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[at + digits] - '0');
            ++digits;
        }
        // A leading zero is refused because some address parsers read such a part as octal; "0"
        // alone is fine.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[at] == '0')) return std::nullopt;
        address = (address << 8) | value;
        at += digits;
    }
    // Rejects anything after the fourth part, such as "1.2.3.4.5" or a trailing space.
    if (at != text.size()) return std::nullopt;
    return address;
}

// On failure the result is empty and error holds the reason; on success error is left untouched.
// Unless help or version was asked for, exactly one of Ping and Capture is assigned.
std::optional<Options> ParseOptions(const std::vector<std::string> &args, std::string &error)
{
    Options options;
    CaptureOptions capture;
    PingOptions ping;
    // These record that an option was given, not its value, so that "--ttl 64" without --ping is
    // refused even though 64 is the default.
    bool captureOption = false, pingOption = false, pingAddress = false;
    std::optional<std::string> device;

    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Only the first "--" ends the options; a second one is taken as the device name.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true; // what follows is the device name, whatever it looks like
            continue;
        }
        if (optionsEnded) {
            if (device) {
                error = "unexpected argument " + arg + " (one device name only)";
                return std::nullopt;
            }
            device = arg;
            continue;
        }
        // Moves i on to the value, so the loop does not look at it again. The next argument is
        // taken whatever it looks like: in "--ttl --help" the "--help" is the value, and number()
        // refuses it.
        auto value = [&](const char *name) -> const std::string * {
            if (i + 1 >= args.size()) {
                error = std::string("option ") + name + " needs a value";
                return nullptr;
            }
            return &args[++i];
        };
        // An empty result always comes with error set, by value() when the argument is missing and
        // here when it is out of range, so callers just return.
        auto number = [&](const char *name, int low, int high) -> std::optional<int> {
            const std::string *text = value(name);
            if (!text) return std::nullopt;
            const auto n = ParseNumber(*text, low, high);
            if (!n)
                error = std::string("option ") + name + " takes a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high);
            return n;
        };
        // The loop goes on after this, so a bad argument later in the line still fails the parse.
        if (arg == "--help") {
            options.Help = true;
        } else if (arg == "--version") {
            options.Version = true;
        } else if (arg == "--snaplen") {
            const auto n = number("--snaplen", 16, 65535);
            if (!n) return std::nullopt;
            capture.SnapLength = *n;
            captureOption = true;
        } else if (arg == "--buffer-size") {
            const auto n = number("--buffer-size", 1, 1048576);
            if (!n) return std::nullopt;
            capture.BufferKiB = *n;
            captureOption = true;
        } else if (arg == "--no-promiscuous") {
            capture.Promiscuous = false;
            captureOption = true;
        } else if (arg == "--ping") {
            const std::string *text = value("--ping");
            if (!text) return std::nullopt;
            const auto address = ParseDottedAddress(*text);
            if (!address) {
                error = "--ping takes one IPv4 address in dotted-decimal form";
                return std::nullopt;
            }
            // A second address is refused, even the same one, whereas a repeated numeric option
            // simply replaces the earlier value.
            if (pingAddress) {
                error = "--ping takes one address";
                return std::nullopt;
            }
            ping.Address = *address;
            pingAddress = true;
        } else if (arg == "--ttl") {
            const auto n = number("--ttl", 1, 255);
            if (!n) return std::nullopt;
            ping.Ttl = *n;
            pingOption = true;
        } else if (arg == "--size") {
            const auto n = number("--size", 0, 65499);
            if (!n) return std::nullopt;
            ping.Size = *n;
            pingOption = true;
        } else if (arg == "--timeout") {
            const auto n = number("--timeout", 1, 60000);
            if (!n) return std::nullopt;
            ping.TimeoutMs = *n;
            pingOption = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // A device name that starts with a dash ends up here unless "--" precedes it.
            error = "unknown option " + arg;
            return std::nullopt;
        } else if (device) {
            error = "unexpected argument " + arg + " (one device name only)";
            return std::nullopt;
        } else {
            device = arg;
        }
    }
    // Comes before the checks on combinations, so "--help --ttl 5" succeeds and no device is
    // needed.
    if (options.Help || options.Version) return options;
    if (pingAddress) {
        if (device || captureOption) {
            error = "--ping takes no device and no capture option";
            return std::nullopt;
        }
        options.Ping = ping;
        return options;
    }
    if (pingOption) {
        error = "--ttl, --size and --timeout go with --ping only";
        return std::nullopt;
    }
    if (!device) {
        error = "no device named";
        return std::nullopt;
    }
    capture.Device = *device;
    options.Capture = capture;
    return options;
}

} // namespace tarnwick::helper
