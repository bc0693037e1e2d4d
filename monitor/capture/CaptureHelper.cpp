#include "monitor/capture/CaptureHelper.h"

#include "capture/HelperOptions.h"

#include <QFileInfo>
#include <QMutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

namespace {

QMutex g_pathLock;
QString g_pathOverride;

// What the helper may say on standard error before it ends; more is not read.
constexpr std::size_t kMessageLimit = 4096;
// How long a helper gets to end after SIGTERM before it is killed.
constexpr auto kEndDeadline = std::chrono::seconds(3);

bool ParseCount(const char *&at, const char *end, const char *word, std::uint64_t &value)
{
    const std::size_t n = std::strlen(word);
    if (std::size_t(end - at) < n + 1 || std::memcmp(at, word, n) != 0 || at[n] != ' ') return false;
    at += n + 1;
    const auto [ptr, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || ptr == at) return false;
    at = ptr;
    if (at < end && *at == ' ') ++at;
    return true;
}

} // namespace

QString CaptureHelperPath()
{
    {
        QMutexLocker lock(&g_pathLock);
        if (!g_pathOverride.isEmpty()) return g_pathOverride;
    }
    // Beside the executable itself, not beside the program folder a test or --settings chose.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return QFileInfo(exe).absolutePath() + QLatin1Char('/') + QLatin1String(kCaptureHelperName);
}

void SetCaptureHelperPath(const QString &path)
{
    QMutexLocker lock(&g_pathLock);
    g_pathOverride = path;
}

bool ParseHelperStats(const char *line, std::size_t size, HelperStats &stats)
{
    const char *at = line, *end = line + size;
    HelperStats s;
    if (!ParseCount(at, end, "received", s.Received) || !ParseCount(at, end, "dropped", s.Dropped) ||
        !ParseCount(at, end, "ifdropped", s.IfDropped) || at != end)
        return false;
    stats = s;
    return true;
}

CaptureHelperProcess::CaptureHelperProcess() = default;

CaptureHelperProcess::~CaptureHelperProcess()
{
    Terminate();
    Finish();
    CloseFd(dataFd_);
    CloseFd(wakeFd_);
}

void CaptureHelperProcess::CloseFd(int &fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool CaptureHelperProcess::Start(const QString &device, const HelperSettings &settings, QString &error)
{
    const QByteArray path = CaptureHelperPath().toLocal8Bit();
    int data[2] = {-1, -1}, stats[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(data, O_CLOEXEC) != 0 || ::pipe2(stats, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        (wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        error = QStringLiteral("cannot start %1: %2").arg(QLatin1String(kCaptureHelperName), QString::fromLocal8Bit(std::strerror(errno)));
        for (int fd : {data[0], data[1], stats[0], stats[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }

    // The arguments are the device name and numbers; no shell is involved.
    const QByteArray name = device.toLocal8Bit();
    const std::string snap = std::to_string(settings.SnapLength), buffer = std::to_string(settings.BufferKiB);
    std::vector<const char *> argv{path.constData(), "--snaplen", snap.c_str()};
    if (settings.BufferKiB > 0) argv.insert(argv.end(), {"--buffer-size", buffer.c_str()});
    if (!settings.Promiscuous) argv.push_back("--no-promiscuous");
    argv.push_back("--");
    argv.push_back(name.constData());
    argv.push_back(nullptr);
    char *const env[] = {nullptr}; // the helper needs nothing from the environment

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, data[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_adddup2(&actions, stats[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl+C in the terminal ends the program, which then ends the
    // helper, rather than the helper first (which would read as a lost device).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid_, path.constData(), &actions, &attributes, const_cast<char *const *>(argv.data()), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(data[1]);
    ::close(stats[1]);
    ::close(err[1]);
    dataFd_ = data[0];
    statsFd_ = stats[0];
    errFd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        finished_ = true;
        // The package lets only root and the members of its capture group run the helper.
        if (rc == EACCES || rc == EPERM) denial_ = CaptureDenial::NotAllowedToRun;
        if (denial_ == CaptureDenial::NotAllowedToRun)
            error = QStringLiteral("you may not capture: only root and the members of the group tarnwick-capture may run "
                                   "%1 (an administrator adds a user with \"adduser USER tarnwick-capture\"; see "
                                   "\"Capture rights\" in the README)")
                        .arg(QString::fromLocal8Bit(path));
        else
            error = QStringLiteral("cannot start %1: %2").arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(rc)));
        message_ = error;
        CloseFd(statsFd_);
        CloseFd(errFd_);
        return false;
    }
    ::fcntl(statsFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    return true;
}

std::FILE *CaptureHelperProcess::Stream()
{
    cookie_io_functions_t io{};
    io.read = &CaptureHelperProcess::CookieRead;
    io.close = &CaptureHelperProcess::CookieClose;
    std::FILE *stream = ::fopencookie(this, "r", io);
    if (stream) {
        // Large reads: a busy link's stream is read many pieces at a time.
        std::setvbuf(stream, nullptr, _IOFBF, std::size_t(1) << 18);
        // Only the capture thread ever reads it: the two reads per frame need no lock.
        __fsetlocking(stream, FSETLOCKING_BYCALLER);
    }
    return stream;
}

ssize_t CaptureHelperProcess::CookieRead(void *cookie, char *buffer, std::size_t size)
{
    return static_cast<CaptureHelperProcess *>(cookie)->Read(buffer, size);
}

long CaptureHelperProcess::Read(char *buffer, std::size_t size)
{
    if (BeforeWait) BeforeWait();
    for (;;) {
        pollfd fds[3] = {{dataFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {statsFd_, POLLIN, 0}};
        const nfds_t count = statsFd_ >= 0 ? 3 : 2;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (fds[1].revents) return 0; // stopping: the stream ends here
        if (count == 3 && fds[2].revents) ReadStats();
        if (fds[0].revents) {
            const ssize_t n = ::read(dataFd_, buffer, size);
            if (n >= 0) return long(n);
            if (errno != EINTR && errno != EAGAIN) return -1;
        }
    }
}

int CaptureHelperProcess::CookieClose(void *cookie)
{
    auto *self = static_cast<CaptureHelperProcess *>(cookie);
    self->CloseFd(self->dataFd_);
    return 0;
}

void CaptureHelperProcess::ReadStats()
{
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(statsFd_, chunk, sizeof chunk);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            CloseFd(statsFd_); // the helper has ended (or closed it): no more lines
            return;
        }
        if (n < 0) return;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c != '\n') {
                // A line longer than any the helper writes is not one of its lines.
                if (statsUsed_ < sizeof statsLine_) statsLine_[statsUsed_++] = c;
                else statsOverlong_ = true;
                continue;
            }
            HelperStats s;
            if (!statsOverlong_ && ParseHelperStats(statsLine_, statsUsed_, s)) {
                received_ = s.Received;
                dropped_ = s.Dropped;
                ifDropped_ = s.IfDropped;
                if (OnStats) OnStats(s);
            }
            statsUsed_ = 0;
            statsOverlong_ = false;
        }
    }
}

HelperStats CaptureHelperProcess::Stats() const
{
    return {received_.load(), dropped_.load(), ifDropped_.load()};
}

void CaptureHelperProcess::Terminate()
{
    {
        std::lock_guard lock(pidLock_);
        if (pid_ > 0 && !finished_) ::kill(pid_, SIGTERM); // not yet reaped: the id is still the helper's
    }
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

int CaptureHelperProcess::Finish()
{
    if (finished_) return exitStatus_;
    int status = 0;
    bool reaped = false;
    // Reaped under the lock, so that Terminate never signals an id the system has given away.
    auto reap = [&](int flags) {
        std::lock_guard lock(pidLock_);
        if (::waitpid(pid_, &status, flags) == pid_) {
            reaped = true;
            finished_ = true;
        }
        return reaped;
    };
    // What it says, up to its end: its standard error closes when it exits, which also tells
    // when to reap it without polling on a clock.
    std::string text;
    char chunk[512];
    const auto deadline = std::chrono::steady_clock::now() + kEndDeadline;
    if (!reap(WNOHANG)) {
        // Still running: the stream ended for another reason (stopping, a broken stream).
        ::kill(pid_, SIGTERM);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{errFd_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) break;
            const ssize_t n = ::read(errFd_, chunk, sizeof chunk);
            if (n == 0) break; // closed: it has exited
            if (n > 0 && text.size() < kMessageLimit) text.append(chunk, std::size_t(n));
        }
        while (!reap(WNOHANG) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    {
        std::lock_guard lock(pidLock_);
        finished_ = true;
    }
    exitStatus_ = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (exitStatus_ == helper::kNoPermission) denial_ = CaptureDenial::HelperWithoutRights;

    // Whatever it said that was not read yet; it has ended, so everything is in the pipe.
    ssize_t n;
    while (text.size() < kMessageLimit && (n = ::read(errFd_, chunk, sizeof chunk)) > 0) text.append(chunk, std::size_t(n));
    CloseFd(errFd_);
    CloseFd(statsFd_);
    const QStringList lines = QString::fromLocal8Bit(text.substr(0, kMessageLimit)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    message_ = lines.isEmpty() ? QString() : lines.last().trimmed();
    if (message_.isEmpty() && reaped && WIFSIGNALED(status))
        message_ = QStringLiteral("%1 ended by signal %2").arg(QLatin1String(kCaptureHelperName)).arg(WTERMSIG(status));
    return exitStatus_;
}

} // namespace tarnwick
