/*
 * Describes the running process in the Prometheus text format, with figures from /proc, sysconf
 * and getrlimit. ProcessMetricsText reads and splits /proc/self/stat once and passes each figure
 * to Family, which appends its help, type and single sample to the same buffer. When the stat line
 * cannot be read, its four families are left out and the rest still follow.
 */
#include "monitor/service/ProcessMetrics.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

namespace tarnwick {

namespace {

void Family(QByteArray &out, const char *name, const char *type, const char *help, double value)
{
    char buf[64];
    // to_chars ignores the locale, so the decimal sign is a point, and the buffer has room for any
    // double in its shortest form.
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n' + name + ' ' +
           QByteArray(buf, res.ptr - buf) + '\n';
}

QByteArray ReadSmall(const char *path)
{
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(4096);
}

// Seconds since the Unix epoch of the system's boot.
double BootTime()
{
    for (const QByteArray &line : ReadSmall("/proc/stat").split('\n'))
        if (line.startsWith("btime ")) return line.mid(6).trimmed().toDouble();
    return 0.0;
}

} // namespace

QByteArray ProcessMetricsText()
{
    QByteArray out;
    // /proc/self/stat: the fields after the command's closing parenthesis, from "state" (3) on.
    const QByteArray stat = ReadSmall("/proc/self/stat");
    // The command name may itself hold spaces and parentheses, so the last ')' is the one that
    // ends it.
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> f = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    // The list starts at field 3, so field n is f[n - 3]: utime, field 14, is f[11], and rss,
    // field 24, is f[21], the highest index used.
    if (f.size() > 21 && ticks > 0) {
        // utime 14, stime 15, starttime 22, vsize 23, rss 24 (numbered as in proc(5)).
        Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
               (f[11].toDouble() + f[12].toDouble()) / ticks);
        Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
               BootTime() + f[19].toDouble() / ticks);
        Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", f[20].toDouble());
        Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", f[21].toDouble() * page);
    }
    // Descriptors may link to sockets or pipes instead of files; QDir::System keeps those in the
    // count.
    const qsizetype fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(fds));
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0)
        Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               nofile.rlim_cur == RLIM_INFINITY ? 1e308 : static_cast<double>(nofile.rlim_cur));
    return out;
}

} // namespace tarnwick
