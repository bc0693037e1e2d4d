// "See my public IP" and "Ad my public IP" of the network page: opening the public-address page
// in the browser, and fetching the bare address to add it to the LAN list.
#pragma once

#include "monitor/core/MonitorState.h"
#include "monitor/update/BoundedRequest.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class QAbstractButton;
class QListWidget;

namespace tarnwick {

// The reply body trimmed, accepted only when it is a canonical dotted-decimal IPv4 address.
std::optional<QString> ParsePublicIpReply(const QByteArray &body);

// Connects itself to the two buttons' clicks. The owner (the options form) outlives nothing it
// touches: a request that finishes after the form is gone touches nothing.
class PublicIpButtons : public QObject {
    Q_OBJECT
public:
    PublicIpButtons(QAbstractButton *button4, QAbstractButton *bitBtn5, QListWidget *listBox2, MonitorState &state,
                    QObject *parent);
    void Button4Click();
    void BitBtn5Click();
    // Size and time bounds of the request; "Ad my public IP" stays disabled no longer than this.
    RequestLimits Limits = limits::kPublicAddress;
signals:
    void LookupFinished(); // after every BitBtn5 request, whatever its outcome (for tests)
private:
    QPointer<QAbstractButton> button4_, bitBtn5_;
    QPointer<QListWidget> listBox2_;
    MonitorState &state_;
};

} // namespace tarnwick
