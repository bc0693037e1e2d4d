/*
 * Sends one ICMP echo request over a raw IPv4 socket and prints how long the matching reply took.
 * RunEcho opens the socket, gives up the privileges, builds the request with Checksum, then polls
 * against a deadline and skips replies meant for others. Socket closes the descriptor on whichever
 * return is taken.
 */
#include "EchoProbe.h"

#include "Privileges.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarnwick::helper {

namespace {

// Adds the data as big-endian 16-bit words, an odd last byte being the high half of a zero-padded
// word, then folds the carries back in. FF FF 00 02 sums to 0x10001, folds to 0x0002 and gives
// 0xFFFD.
std::uint16_t Checksum(const unsigned char *data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

int RunEcho(const PingOptions &options)
{
    // Opening a raw socket needs the privilege, using it afterwards does not, so this must come
    // before DropPrivileges.
    Socket sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (sock.get() < 0) {
        std::fprintf(stderr, "tarnwick-capture: no permission to send an echo request (raw ICMP socket: %s)\n",
                     std::strerror(errno));
        return kNoPermission;
    }
    std::string error;
    if (!DropPrivileges(error)) {
        std::fprintf(stderr, "tarnwick-capture: %s\n", error.c_str());
        return kNoPermission;
    }
    const int ttl = options.Ttl;
    ::setsockopt(sock.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // Only echo replies reach the socket; everything else ICMP brings is filtered by the kernel.
    icmp_filter filter{~(1U << ICMP_ECHOREPLY)};
    ::setsockopt(sock.get(), SOL_RAW, ICMP_FILTER, &filter, sizeof filter);

    const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
    const std::uint16_t sequence = 1;
    // The vector starts zeroed, so the checksum bytes 2 and 3 are zero when Checksum runs, as the
    // ICMP sum requires; fill them in last.
    std::vector<unsigned char> request(8 + std::size_t(options.Size));
    request[0] = ICMP_ECHO;
    request[4] = id >> 8;
    request[5] = id & 0xFF;
    request[6] = sequence >> 8;
    request[7] = sequence & 0xFF;
    for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<unsigned char>('a' + (i - 8) % 23);
    const std::uint16_t sum = Checksum(request.data(), request.size());
    request[2] = sum >> 8;
    request[3] = sum & 0xFF;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(options.Address);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point sent = Clock::now();
    if (::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
        std::fprintf(stderr, "tarnwick-capture: cannot send the echo request: %s\n", std::strerror(errno));
        return kNoReply;
    }
    // Fixed once, so that a stream of other processes' replies cannot prolong the wait.
    const Clock::time_point deadline = sent + std::chrono::milliseconds(options.TimeoutMs);
    unsigned char reply[2048]; // the headers are all that is read of a reply
    for (;;) {
        // Rounded down to whole milliseconds: less than 1 ms left already counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return kNoReply;
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        // A signal only interrupts the wait; the next pass works out the remaining time again.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return kNoReply;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n = ::recvfrom(sock.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (n < 0) continue;
        // A raw socket gives the IP header too; every process's replies arrive here, so only
        // the one from the address with our id and sequence counts.
        if (n < 20) continue;
        // The low four bits give the IP header length in 32-bit words: 0x45 means 5 * 4 = 20
        // bytes. Options make it longer, so the ICMP part has no fixed offset.
        const std::size_t ipHeader = std::size_t(reply[0] & 0x0F) * 4;
        if (std::size_t(n) < ipHeader + 8 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
        const unsigned char *icmp = reply + ipHeader;
        if (icmp[0] != ICMP_ECHOREPLY || ((icmp[4] << 8) | icmp[5]) != id || ((icmp[6] << 8) | icmp[7]) != sequence) continue;
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
        std::printf("%lld\n", static_cast<long long>(micros));
        std::fflush(stdout);
        return kStopped;
    }
}

} // namespace tarnwick::helper
