#include "monitor/update/BoundedRequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>

namespace tarnwick {

namespace {

constexpr char kBrokenLimit[] = "tarnwickBrokenLimit";
// Read-ahead of the network thread: without a bound, a reader slower than the link lets received
// data pile up in memory between two checks of the cap.
constexpr qint64 kReadAhead = 1024 * 1024;

void Break(QNetworkReply *reply, const QString &why)
{
    if (!reply->property(kBrokenLimit).isNull()) return;
    reply->setProperty(kBrokenLimit, why);
    // The last count of a transfer arrives when the reply is already finished (its finished
    // signal follows): marked, it fails all the same.
    if (!reply->isFinished()) reply->abort();
}

QString TooLarge(qint64 maxBytes)
{
    return QStringLiteral("the reply is larger than %1 bytes").arg(maxBytes);
}

} // namespace

QNetworkReply *BoundedGet(QNetworkAccessManager &client, const QUrl &url, const RequestLimits &limits)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (limits.SilenceMs > 0) request.setTransferTimeout(limits.SilenceMs);
    // The body as sent, so that the cap counts what is kept: a small compressed body must not
    // unpack into gigabytes.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = client.get(request);
    reply->setReadBufferSize(std::min(limits.MaxBytes + 1, kReadAhead));

    const qint64 maxBytes = limits.MaxBytes;
    // The timer and the connections belong to the reply: they go with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply, ms = limits.DeadlineMs] {
        Break(reply, QStringLiteral("no complete reply within %1 seconds").arg(ms / 1000.0));
    });
    QObject::connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) {
            // Marked now, aborted from the event loop: the client does not take an abort inside
            // this signal. Until then the read-ahead is stopped.
            reply->setProperty(kBrokenLimit, TooLarge(maxBytes));
            reply->setReadBufferSize(1);
            QTimer::singleShot(0, reply, [reply] {
                if (!reply->isFinished()) reply->abort();
            });
        }
    });
    // The client reports progress at most ten times a second; a reader that keeps the body in the
    // reply until the end is checked at every piece too, and its read-ahead stops one byte past
    // the cap, so nothing beyond that is ever held.
    auto over = [reply, maxBytes](qint64 received) {
        if (std::max(received, reply->bytesAvailable()) > maxBytes) Break(reply, TooLarge(maxBytes));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [over] { over(0); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [over](qint64 received, qint64) { over(received); });
    deadline->start(limits.DeadlineMs);
    return reply;
}

QString BrokenLimit(const QNetworkReply &reply) { return reply.property(kBrokenLimit).toString(); }

} // namespace tarnwick
