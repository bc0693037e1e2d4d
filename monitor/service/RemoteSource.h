// The figures of a Tarnwick service on the gateway instead of this computer's own capture and
// model: follows the service's /events stream and hands on each tick's figures as served. While
// the service cannot be reached it says so and tries again with a growing pause (1 s doubling to
// 30 s); a stream that goes silent for 5 s counts as broken. Each event is limited in size, the
// reader's buffer is bounded (while it is full the service waits), and however fast the events
// come, at most one tick a second is handed on: the latest.
#pragma once

#include "monitor/accounting/FapTick.h"
#include "monitor/service/StatusFormat.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnwick {

// Splits a Server-Sent Events stream into its events, however its bytes are cut into reads: lines
// end in LF (a CR before it is dropped); "event:" names the event, "data:" lines are joined with
// LF, a line starting with ':' is a comment, an empty line ends the event. Other fields are
// passed over.
// What is held of an event not yet ended (its unended line and its data) is bounded.
class EventStreamReader {
public:
    // No event of the service comes near this; a stream that sends more without ending its
    // event is not a Tarnwick service.
    static constexpr qsizetype kMaxEventBytes = 256 * 1024;

    // Called for each event ended; returning false stops the reading there (what follows in
    // this read is dropped, as the reader is reset).
    using EventHandler = std::function<bool(const QByteArray &name, const QByteArray &data)>;

    // Reads the next bytes of the stream. False when it stopped: a handler returned false, or
    // the event in hand grew past kMaxEventBytes (then TooLarge()).
    bool Feed(const QByteArray &bytes, const EventHandler &onEvent);
    bool TooLarge() const { return tooLarge_; }
    // Forgets what is held, for a new stream.
    void Reset();

private:
    bool Line(const QByteArray &line, const EventHandler &onEvent);

    QByteArray buffer_; // the line not yet ended
    QByteArray eventName_;
    QByteArray data_;
    bool tooLarge_ = false;
};

class RemoteSource : public QObject {
    Q_OBJECT
public:
    // `address`: "http://host:port" (a path, if any, is replaced by /events); nothing when it is
    // not an http or https address.
    static std::optional<QUrl> EventsUrl(const QString &address);

    RemoteSource(QUrl eventsUrl, QString token, QObject *parent = nullptr);
    ~RemoteSource() override;

    void Start();
    void Stop();

    bool Live() const { return live_; }        // events are arriving
    QString Problem() const { return problem_; } // why not, when not
    ServiceIdentity Identity() const { return identity_; }
    QUrl Url() const { return url_; }
    int RetryDelayMs() const { return delayMs_; }

    // Pauses of the reconnection and the silence after which a stream counts as broken
    // (tests shorten them).
    void SetTimings(int firstDelayMs, int maxDelayMs, int silenceMs);
    // The least time between two ticks handed on (1000 ms).
    void SetCoalescing(int ms) { coalesceMs_ = ms; }

signals:
    void Ticked(const tarnwick::TickResult &r);
    // The service became unreachable (with the reason and the pause before the next try), or
    // reachable again.
    void Unreachable(const QString &problem, int retryMs);
    void Reachable();

private:
    void Connect();
    void OnData();
    void OnFinished();
    void Fail(const QString &problem);
    void DropReply();
    void Dispatch(const QByteArray &name, const QByteArray &data);
    void HandOn();

    QUrl url_;
    QString token_;
    QNetworkAccessManager *net_ = nullptr;
    QPointer<QNetworkReply> reply_;
    QTimer retry_;
    EventStreamReader reader_;
    QByteArray latest_;      // the newest status event not handed on yet
    QTimer handOn_;
    qint64 lastHandOnMs_ = 0;
    int coalesceMs_ = 1000;
    bool live_ = false;
    bool stopped_ = true;
    QString problem_;
    ServiceIdentity identity_;
    int firstDelayMs_ = 1000, maxDelayMs_ = 30000, silenceMs_ = 5000;
    int delayMs_ = 1000;
};

} // namespace tarnwick
