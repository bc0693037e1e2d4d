// Runs a piece of a test in a forked child, so that what it changes in its own process (a
// network namespace it enters, capture state) ends with it, and hands back the child's report.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <type_traits>

namespace tarnwick::test {

// The report `work` returned in the child, or nothing when the child ended without one.
template <typename Report>
std::optional<Report> RunInChild(Report (*work)())
{
    static_assert(std::is_trivially_copyable_v<Report>, "the report crosses a pipe as bytes");
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const Report r = work();
        const bool sent = ::write(fds[1], &r, sizeof r) == ssize_t(sizeof r);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    Report r;
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char *>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof r) return std::nullopt;
    return r;
}

} // namespace tarnwick::test
