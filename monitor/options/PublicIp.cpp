#include "monitor/options/PublicIp.h"

#include "monitor/core/AddressSet.h"
#include "monitor/core/Core.h"
#include "monitor/update/BoundedRequest.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

namespace tarnwick {

std::optional<QString> ParsePublicIpReply(const QByteArray &body)
{
    // Blanks and line breaks around the address are the service's wrapping, not part of it.
    const QByteArray text = body.trimmed();
    if (!ParseCanonicalIPv4(std::string_view(text.constData(), static_cast<std::size_t>(text.size()))))
        return std::nullopt;
    return QString::fromLatin1(text);
}

PublicIpButtons::PublicIpButtons(QAbstractButton *button4, QAbstractButton *bitBtn5, QListWidget *listBox2,
                                 MonitorState &state, QObject *parent)
    : QObject(parent), button4_(button4), bitBtn5_(bitBtn5), listBox2_(listBox2), state_(state)
{
    if (button4) connect(button4, &QAbstractButton::clicked, this, &PublicIpButtons::Button4Click);
    if (bitBtn5) connect(bitBtn5, &QAbstractButton::clicked, this, &PublicIpButtons::BitBtn5Click);
}

void PublicIpButtons::Button4Click()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral("http://") + PublicIpHost() + QStringLiteral("/myip.php")));
}

void PublicIpButtons::BitBtn5Click()
{
    if (bitBtn5_) bitBtn5_->setEnabled(false);
    auto *client = new QNetworkAccessManager(this);
    QNetworkReply *reply =
        BoundedGet(*client, QUrl(QStringLiteral("http://") + PublicIpHost() + QStringLiteral("/myipsimple.php")), Limits);
    // The reply reports to this object only: when the dialog (and with it this object and the
    // client) is gone, the finished request touches nothing.
    connect(reply, &QNetworkReply::finished, this, [this, client, reply] {
        reply->deleteLater();
        client->deleteLater();
        // Only a plain success is read: an error page is no address, whatever it says, and a reply
        // over a limit is an error too (one that announced too much may have arrived whole).
        if (reply->error() == QNetworkReply::NoError && BrokenLimit(*reply).isEmpty()) {
            if (const auto ip = ParsePublicIpReply(reply->readAll())) {
                if (state_.AddLanIp(*ip) && listBox2_) listBox2_->addItem(*ip);
            }
        }
        if (bitBtn5_) bitBtn5_->setEnabled(true);
        emit LookupFinished();
    });
}

} // namespace tarnwick
