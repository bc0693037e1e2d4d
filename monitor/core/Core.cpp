#include "monitor/core/Core.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>
#include <QtGlobal>
#include <cstdio>
#include <mutex>

namespace tarnwick {

namespace {
std::mutex g_reporterLock;
std::function<void(const QString &)> g_reporter;
QString g_programDirOverride;

void Deliver(const QString &text)
{
    std::function<void(const QString &)> reporter;
    {
        std::lock_guard lock(g_reporterLock);
        reporter = g_reporter;
    }
    if (reporter)
        reporter(text);
    else
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

QString EnvOr(const char *name, const char *fallback)
{
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(v);
}
} // namespace

void SetErrorReporter(std::function<void(const QString &)> reporter)
{
    std::lock_guard lock(g_reporterLock);
    g_reporter = std::move(reporter);
}

void ReportError(const QString &text)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        QMetaObject::invokeMethod(app, [text] { Deliver(text); }, Qt::QueuedConnection);
        return;
    }
    Deliver(text);
}

QString ProgramDirectoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 1) return QString();
    const QString dir = path.left(slash + 1);
    if (dir.size() >= 255) return QString();
    return dir;
}

QString ProgramDirectory()
{
    if (!g_programDirOverride.isEmpty()) return g_programDirOverride;
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return ProgramDirectoryOf(exe);
}

void SetProgramDirectory(const QString &dir)
{
    if (dir.isEmpty()) {
        g_programDirOverride.clear();
        return;
    }
    g_programDirOverride = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

QString UpdateServerHost() { return EnvOr("TARNWICK_UPDATE_HOST", TARNWICK_UPDATE_HOST); }
QString PublicIpHost() { return EnvOr("TARNWICK_PUBLIC_IP_HOST", TARNWICK_PUBLIC_IP_HOST); }
QString DefaultPingHost() { return QStringLiteral(TARNWICK_PING_HOST); }
QString SatelliteServicesUrl() { return QStringLiteral(TARNWICK_URL_SATELLITE); }
QString SoftwareUrl() { return QStringLiteral(TARNWICK_URL_SOFTWARE); }
QString ProductUrl() { return QStringLiteral(TARNWICK_URL_PRODUCT); }
QString PublisherKey() { return QStringLiteral(TARNWICK_PUBLISHER_KEY); }

} // namespace tarnwick
