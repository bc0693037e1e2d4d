/*
 * Keeps exceptions from unwinding through Qt: RunHandler guards a single call, notify guards event
 * delivery, and both hand the text to ReportHandlerError.
 */
#include "monitor/options/DesktopApplication.h"

#include "monitor/window/Guiunit.h"

#include <QMessageBox>
#include <exception>
#include <mutex>

namespace tarnwick {

namespace {
std::mutex g_lock;
std::function<void(const QString &)> g_reporter;
} // namespace

void SetHandlerErrorReporter(std::function<void(const QString &)> reporter)
{
    std::lock_guard lock(g_lock);
    // An empty function brings the message box back.
    g_reporter = std::move(reporter);
}

void ReportHandlerError(const QString &text)
{
    std::function<void(const QString &)> reporter;
    {
        // Copied under the lock but called after its release: a reporter that calls
        // SetHandlerErrorReporter or reports again would otherwise deadlock on this non-recursive
        // mutex.
        std::lock_guard lock(g_lock);
        reporter = g_reporter;
    }
    if (reporter) {
        reporter(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tarnwick"), text, QMessageBox::Ok);
    if (frmGui) frmGui->KeepAbove(&box);
    // Runs a nested event loop, so other events still pass through notify while the box is open.
    box.exec();
}

void RunHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        ReportHandlerError(QString::fromUtf8(e.what()));
    } catch (...) {
        ReportHandlerError(QStringLiteral("Unknown error"));
    }
}

TarnwickApplication::TarnwickApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // Desktops find the launcher's name and icon for the windows by the desktop entry's name.
    setDesktopFileName(QStringLiteral("io.github.kelvara.tarnwick"));
}

bool TarnwickApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ReportHandlerError(QString::fromUtf8(e.what()));
    } catch (...) {
        ReportHandlerError(QStringLiteral("Unknown error"));
    }
    // After an exception the event counts as not handled.
    return false;
}

} // namespace tarnwick
