// The capture helper as the programs see it: tarnwick-capture started for one device, its pcap
// stream read from the pipe (or through a stream that the capture library takes as a capture
// file), and its statistics and last words collected. The programs themselves never hold a capture right.
#pragma once

#include "monitor/core/MonitorState.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sys/types.h>

namespace tarnwick {

// The helper's file name; it is installed beside the programs.
inline constexpr const char *kCaptureHelperName = "tarnwick-capture";

// Where the helper is run from: beside the running executable, unless set (tests; an empty
// text goes back to that).
QString CaptureHelperPath();
void SetCaptureHelperPath(const QString &path);

// The helper's latest pcap_stats figures.
struct HelperStats {
    std::uint64_t Received = 0;
    std::uint64_t Dropped = 0;   // by the kernel: its buffer was full
    std::uint64_t IfDropped = 0; // by the interface
};

// Parses one statistics line ("received R dropped D ifdropped I"); false when it is not one.
bool ParseHelperStats(const char *line, std::size_t size, HelperStats &stats);

struct HelperSettings {
    int SnapLength = 128;
    int BufferKiB = 0; // 0: the library's default
    bool Promiscuous = true;
};

class CaptureHelperProcess {
public:
    CaptureHelperProcess();
    ~CaptureHelperProcess(); // Finish()
    CaptureHelperProcess(const CaptureHelperProcess &) = delete;
    CaptureHelperProcess &operator=(const CaptureHelperProcess &) = delete;

    // Runs before the stream waits for the helper: the reader releases whatever it must not hold
    // while waiting (the counter lock of a batch). Runs on the reading thread.
    std::function<void()> BeforeWait;
    // Every statistics line, on the reading thread, with the figures of this helper run.
    std::function<void(const HelperStats &)> OnStats;

    // Starts the helper for `device`; false with `error` when it cannot be started at all.
    bool Start(const QString &device, const HelperSettings &settings, QString &error);
    // The helper's pcap stream, for pcap_fopen_offline (which then owns it); once only.
    std::FILE *Stream();
    // Reads the stream itself, instead of Stream(): up to `size` bytes as soon as some are there
    // (0 at its end, and once Terminate has been called; -1 with errno on failure). The
    // statistics are read while it waits. On the reading thread only.
    long Read(char *buffer, std::size_t size);
    // Closes the reading end of the stream (read with Read): a helper blocked on a full pipe
    // then fails its write and ends.
    void CloseStream() { CloseFd(dataFd_); }
    // Asks the helper to end (SIGTERM) and wakes a read waiting on the stream, which then reads
    // as the end of the stream. From any thread.
    void Terminate();
    // Waits for the helper to end (after a SIGTERM; a helper that does not end within a few
    // seconds is killed) and collects its message. Returns the exit status, or -1 when it ended
    // by a signal. Safe to call again; the first call does the work.
    int Finish();
    // The helper's last message on standard error (empty when it said nothing), after Finish.
    QString Message() const { return message_; }
    // Its exit status and how it ended, in words, after Finish.
    int ExitStatus() const { return exitStatus_; }
    // Whether it could not capture for want of rights (told by the start's error or the helper's
    // exit status, not by its words), after a failed Start or after Finish.
    CaptureDenial Denial() const { return denial_; }
    HelperStats Stats() const;
    pid_t Pid() const { return pid_; }

private:
    static ssize_t CookieRead(void *cookie, char *buffer, std::size_t size);
    static int CookieClose(void *cookie);
    void ReadStats();
    void CloseFd(int &fd);

    pid_t pid_ = -1;
    int dataFd_ = -1;
    int statsFd_ = -1;
    int errFd_ = -1;
    int wakeFd_ = -1;
    std::mutex pidLock_; // pid_ against being signalled after it was reaped
    bool finished_ = false; // guarded by pidLock_ once the helper runs
    int exitStatus_ = -1;
    CaptureDenial denial_ = CaptureDenial::None;
    QString message_;
    std::atomic<std::uint64_t> received_{0}, dropped_{0}, ifDropped_{0};
    char statsLine_[128] = {};
    std::size_t statsUsed_ = 0;
    bool statsOverlong_ = false;
};

} // namespace tarnwick
