/*
 * Follows a service's event stream over HTTP and turns it into signals with figures. Bytes go from
 * OnData through EventStreamReader, which cuts them into events, to Dispatch, which keeps the
 * newest status, and to HandOn, which parses it and emits Ticked, at once or when the handOn_
 * timer fires. A broken stream ends in Fail, which drops the reply and starts the retry_ timer for
 * the next Connect. reply_ also marks whether a stream is in hand: the handlers return when it is
 * null.
 */
#include "monitor/service/RemoteSource.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <utility>

namespace tarnwick {

namespace {
// What the network thread may hold for this reader; beyond it the service's sending waits.
constexpr qint64 kReadBufferBytes = 64 * 1024;

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}
} // namespace

void EventStreamReader::Reset()
{
    buffer_.clear();
    eventName_.clear();
    data_.clear();
    tooLarge_ = false;
}

bool EventStreamReader::Line(const QByteArray &line, const EventHandler &onEvent)
{
    if (line.isEmpty()) {
        // Name and data are taken out before the call, so the next event starts empty. Two empty
        // lines in a row give an event without name or data, which Dispatch does not store.
        const QByteArray name = std::exchange(eventName_, QByteArray());
        const QByteArray data = std::exchange(data_, QByteArray());
        return onEvent(name, data);
    }
    if (line.startsWith(':')) return true; // a comment keeps the stream alive
    const qsizetype colon = line.indexOf(':');
    const QByteArray field = colon < 0 ? line : line.left(colon);
    QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
    // One space after the colon belongs to the format; any further ones are part of the value.
    if (value.startsWith(' ')) value.remove(0, 1);
    if (field == "event") eventName_ = value;
    else if (field == "data") data_ += (data_.isEmpty() ? QByteArray() : QByteArray("\n")) + value;
    return true;
}

bool EventStreamReader::Feed(const QByteArray &bytes, const EventHandler &onEvent)
{
    if (tooLarge_) return false;
    buffer_ += bytes;
    qsizetype start = 0;
    for (;;) {
        const qsizetype nl = buffer_.indexOf('\n', start);
        if (nl < 0) break;
        // The line is a copy, so it stays valid if the handler resets this reader during the call.
        QByteArray line = buffer_.mid(start, nl - start);
        start = nl + 1;
        if (line.endsWith('\r')) line.chop(1);
        // The handler may have emptied buffer_, and start would then no longer fit it, so the loop
        // is left without the removal below.
        if (!Line(line, onEvent)) {
            Reset();
            return false;
        }
    }
    buffer_.remove(0, start);
    // Checked once the complete lines are consumed, so a read full of small events passes; what
    // counts is the part carried over to the next read. After that Feed refuses everything until
    // Reset.
    if (buffer_.size() + data_.size() + eventName_.size() > kMaxEventBytes) {
        tooLarge_ = true;
        buffer_.clear();
        data_.clear();
        eventName_.clear();
        return false;
    }
    return true;
}

std::optional<QUrl> RemoteSource::EventsUrl(const QString &address)
{
    QString text = address.trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (!text.contains(QLatin1String("://"))) text.prepend(QLatin1String("http://"));
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        !url.userInfo().isEmpty())
        return std::nullopt;
    url.setPath(QStringLiteral("/events"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

RemoteSource::RemoteSource(QUrl eventsUrl, QString token, QObject *parent)
    : QObject(parent), url_(std::move(eventsUrl)), token_(std::move(token)), net_(new QNetworkAccessManager(this))
{
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &RemoteSource::Connect);
    handOn_.setSingleShot(true);
    handOn_.setTimerType(Qt::PreciseTimer);
    connect(&handOn_, &QTimer::timeout, this, &RemoteSource::HandOn);
}

RemoteSource::~RemoteSource()
{
    Stop();
}

void RemoteSource::SetTimings(int firstDelayMs, int maxDelayMs, int silenceMs)
{
    firstDelayMs_ = firstDelayMs;
    maxDelayMs_ = maxDelayMs;
    silenceMs_ = silenceMs;
    delayMs_ = firstDelayMs;
}

void RemoteSource::Start()
{
    stopped_ = false;
    delayMs_ = firstDelayMs_;
    Connect();
}

// The stream in hand, if any, is given up without its signals reaching this source.
void RemoteSource::DropReply()
{
    if (!reply_) return;
    QNetworkReply *r = reply_;
    // abort() emits finished at once, so reply_ is cleared and the signals are disconnected before
    // it. deleteLater is needed because this can run inside one of the reply's own signals.
    reply_ = nullptr;
    r->disconnect(this);
    r->abort();
    r->deleteLater();
}

void RemoteSource::Stop()
{
    stopped_ = true;
    retry_.stop();
    handOn_.stop();
    latest_.clear();
    DropReply();
}

void RemoteSource::Connect()
{
    // A retry timer that fires after Start has already connected finds reply_ set and opens no
    // second stream.
    if (stopped_ || reply_) return;
    QNetworkRequest req(url_);
    req.setRawHeader("Accept", "text/event-stream");
    req.setRawHeader("Cache-Control", "no-cache");
    if (!token_.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    // The token goes to the address the user gave and nowhere else.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Also the deadline of an open stream: the service sends an event every second.
    req.setTransferTimeout(silenceMs_);
    // Half an event left from the previous stream must not be joined to the first bytes of this
    // one.
    reader_.Reset();
    latest_.clear();
    handOn_.stop();
    reply_ = net_->get(req);
    reply_->setReadBufferSize(kReadBufferBytes);
    connect(reply_, &QNetworkReply::readyRead, this, &RemoteSource::OnData);
    connect(reply_, &QNetworkReply::finished, this, &RemoteSource::OnFinished);
}

void RemoteSource::OnData()
{
    if (!reply_) return;
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) return; // told in OnFinished
    const QByteArray type = reply_->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (!type.trimmed().toLower().startsWith("text/event-stream")) {
        Fail(QStringLiteral("not a Tarnwick service: it answered %1").arg(type.isEmpty() ? QStringLiteral("without a content type") : QString::fromLatin1(type.left(64))));
        return;
    }
    // A handler of the tick may stop the source (or start it again on a new stream): the reading
    // of this stream ends there.
    QNetworkReply *const stream = reply_;
    const auto onEvent = [this, stream](const QByteArray &name, const QByteArray &data) {
        Dispatch(name, data);
        return reply_ == stream;
    };
    // False without TooLarge means that a handler ended or replaced the stream, so there is
    // nothing left to fail.
    if (!reader_.Feed(stream->readAll(), onEvent) && reader_.TooLarge())
        Fail(QStringLiteral("the service sent an event too large to be a Tarnwick service's"));
}

// An event is only kept here; the figures are read when they are handed on, so a flood of
// events costs no more than splitting its lines.
void RemoteSource::Dispatch(const QByteArray &name, const QByteArray &data)
{
    if (name == "status") latest_ = data;
    if (!latest_.isEmpty()) HandOn();
}

void RemoteSource::HandOn()
{
    if (latest_.isEmpty() || !reply_) return;
    // With 1000 ms between ticks and the last one handed on 300 ms ago, the wait is 700 ms. The
    // timer calls this method again, which measures anew, so an early timeout just starts another
    // short wait.
    const qint64 wait = lastHandOnMs_ + coalesceMs_ - NowMs();
    if (wait > 0) {
        // A running timer is left alone; restarting it for each event would let a steady flow put
        // the tick off for good.
        if (!handOn_.isActive()) handOn_.start(static_cast<int>(wait));
        return;
    }
    handOn_.stop();
    const QByteArray data = std::exchange(latest_, QByteArray());
    lastHandOnMs_ = NowMs();
    QString why;
    const auto served = ParseStatusJson(data, &why);
    if (!served) {
        Fail(QStringLiteral("the service sent figures that cannot be read: %1").arg(why));
        return;
    }
    identity_ = served->Identity;
    // The pause goes back to its first length once figures have been parsed, not on connecting, so
    // a service that answers with unreadable data is still tried less and less often.
    delayMs_ = firstDelayMs_;
    if (!live_) {
        live_ = true;
        problem_.clear();
        emit Reachable();
    }
    emit Ticked(served->Figures);
}

void RemoteSource::OnFinished()
{
    if (!reply_) return;
    QNetworkReply *r = reply_;
    const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QString problem;
    // Qt reports a transfer timeout as a cancelled operation, and DropReply disconnects before its
    // own abort, so here it means silence. This comes before the status, which is still 200 for a
    // stream that went quiet; the 401 test comes before the general error text, as Qt sets an
    // error for it too.
    if (r->error() == QNetworkReply::OperationCanceledError || r->error() == QNetworkReply::TimeoutError)
        problem = QStringLiteral("no answer from the service");
    else if (status == 401)
        problem = QStringLiteral("the service refused the access token");
    else if (status != 0 && status != 200)
        problem = QStringLiteral("the service answered %1").arg(status);
    else if (r->error() != QNetworkReply::NoError)
        problem = r->errorString();
    else
        problem = QStringLiteral("the service closed the stream");
    Fail(problem);
}

void RemoteSource::Fail(const QString &problem)
{
    handOn_.stop();
    latest_.clear();
    DropReply();
    if (stopped_) return;
    live_ = false;
    problem_ = problem;
    const int wait = delayMs_;
    // With the default timings the waits are 1, 2, 4, 8, 16 and then 30 seconds, where they stay.
    delayMs_ = std::min(delayMs_ * 2, maxDelayMs_);
    retry_.start(wait);
    emit Unreachable(problem, wait);
}

} // namespace tarnwick
