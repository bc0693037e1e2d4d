/*
 * Turns the signals of a RemoteSource into what the window shows: ticks go straight to it, while
 * changes of the connection pass through Say to the status line and the log. StartRemoteSession
 * records a started session or a refused address on the owner, as a child object or a property,
 * and looks for both before it reads the settings.
 */
#include "monitor/options/RemoteSession.h"

#include "monitor/core/Core.h"
#include "monitor/service/ServiceSettings.h"
#include "monitor/window/Guiunit.h"
#include "platform/IniFile.h"

namespace tarnwick {

namespace {
QString Shown(const QUrl &url)
{
    return url.adjusted(QUrl::RemovePath).toString();
}

// Set on the owner once its source was decided against (an address that is not usable).
const char *const kRefusedProperty = "tarnwickRemoteSourceRefused";
} // namespace

RemoteSession::RemoteSession(TfrmGui &gui, QUrl eventsUrl, QString token, QObject *parent)
    : QObject(parent), gui_(gui), source_(std::move(eventsUrl), std::move(token), this)
{
    connect(&source_, &RemoteSource::Ticked, this, [this](const TickResult &r) { gui_.ShowTick(r); });
    connect(&source_, &RemoteSource::Reachable, this, [this] {
        const QString text = QStringLiteral("Showing the Tarnwick service at %1 (%2)").arg(Shown(source_.Url()), source_.Identity().Device);
        Say(text, text);
    });
    // The pause is rounded up to whole seconds, so 1500 ms reads as 2 s.
    connect(&source_, &RemoteSource::Unreachable, this, [this](const QString &problem, int retryMs) {
        gui_.ShowStale(true);
        const QString stale = QStringLiteral("Figures stale: %1 unreachable (%2)").arg(source_.Url().authority(), problem);
        // The pause grows with every try; the log repeats a reason only after the service was back.
        Say(QStringLiteral("%1; retry in %2 s").arg(stale).arg((retryMs + 999) / 1000), stale);
    });
    const QString connecting = QStringLiteral("Connecting to the Tarnwick service at %1").arg(Shown(source_.Url()));
    Say(connecting, connecting);
    // Started last, when the signals are connected and the connecting line is already out, so no
    // early report is lost or overwritten by it.
    source_.Start();
}

void RemoteSession::Say(const QString &text, const QString &logged)
{
    gui_.SetStatusText(text);
    // Only the last logged line is compared: reasons A, B, A give three log lines, A, A just one.
    if (logged == lastLogged_) return;
    lastLogged_ = logged;
    qWarning("Tarnwick: %s", qPrintable(logged));
}

bool StartRemoteSession(QObject *owner, TfrmGui *gui, const QString &sourceOption)
{
    if (!gui || !owner) return false;
    if (owner->findChild<RemoteSession *>(QString(), Qt::FindDirectChildrenOnly)) return true;
    if (owner->property(kRefusedProperty).toBool()) return false;
    const SourceSettings settings = ReadSourceSettings(IniFile(SettingsFile()));
    // The option replaces only the address; the token still comes from the settings file.
    const QString address = sourceOption.isEmpty() ? settings.Url : sourceOption;
    if (address.isEmpty()) return false;
    const auto url = RemoteSource::EventsUrl(address);
    if (!url) {
        owner->setProperty(kRefusedProperty, true);
        ReportError(QStringLiteral("\"%1\" is not the address of a Tarnwick service (http://HOST:PORT); this computer counts for itself.").arg(address));
        return false;
    }
    new RemoteSession(*gui, *url, settings.Token, owner);
    return true;
}

} // namespace tarnwick
