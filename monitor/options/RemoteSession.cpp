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
} // namespace

RemoteSession::RemoteSession(TfrmGui &gui, QUrl eventsUrl, QString token, QObject *parent)
    : QObject(parent), gui_(gui), source_(std::move(eventsUrl), std::move(token), this)
{
    connect(&source_, &RemoteSource::Ticked, this, [this](const TickResult &r) { gui_.ShowTick(r); });
    connect(&source_, &RemoteSource::Reachable, this, [this] {
        gui_.SetStatusText(QStringLiteral("Showing the Tarnwick service at %1 (%2)").arg(Shown(source_.Url()), source_.Identity().Device));
    });
    connect(&source_, &RemoteSource::Unreachable, this, [this](const QString &problem, int retryMs) {
        gui_.ShowStale(true);
        gui_.SetStatusText(QStringLiteral("Figures stale: %1 unreachable (%2); retry in %3 s")
                               .arg(source_.Url().authority(), problem)
                               .arg((retryMs + 999) / 1000));
    });
    gui_.SetStatusText(QStringLiteral("Connecting to the Tarnwick service at %1").arg(Shown(source_.Url())));
    source_.Start();
}

bool StartRemoteSession(QObject *owner, TfrmGui *gui, const QString &sourceOption)
{
    if (!gui) return false;
    const SourceSettings settings = ReadSourceSettings(IniFile(SettingsFile()));
    const QString address = sourceOption.isEmpty() ? settings.Url : sourceOption;
    if (address.isEmpty()) return false;
    const auto url = RemoteSource::EventsUrl(address);
    if (!url) {
        ReportError(QStringLiteral("\"%1\" is not the address of a Tarnwick service (http://HOST:PORT); this computer counts for itself.").arg(address));
        return false;
    }
    new RemoteSession(*gui, *url, settings.Token, owner);
    return true;
}

} // namespace tarnwick
