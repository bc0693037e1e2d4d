// Every request to a web service goes through here: a GET with redirects followed, a cap on the
// reply's body and a deadline for the whole exchange. A server that sends without end or drips a
// byte now and then must not fill memory or the disk, nor keep the program waiting.
#pragma once

#include <QString>
#include <QtGlobal>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;

namespace tarnwick {

struct RequestLimits {
    qint64 MaxBytes = 0; // of the body; a larger announced Content-Length fails before any byte
    int DeadlineMs = 0;  // from the request to the reply's last byte, redirections included
    int SilenceMs = 0;   // no byte for this long fails too (0: the deadline alone)
};

// The limits of each purpose (README, "Updates"). Tests lower them on the objects that use them.
namespace limits {
inline constexpr RequestLimits kUpdateCheck{16 * 1024, 30000, 0};        // three lines and a short page
inline constexpr RequestLimits kPublicAddress{1024, 30000, 0};            // a dotted-decimal address
inline constexpr RequestLimits kSignature{4 * 1024, 30000, 0};            // a .minisig file
inline constexpr RequestLimits kInstaller{256 * 1024 * 1024, 3600 * 1000, 30000}; // an hour on a slow link
} // namespace limits

// Starts the GET. The limits are watched by timers and connections that live and die with the
// reply; when one is broken the reply is aborted and BrokenLimit says which. A reply can also
// finish without an error and still be over a limit (a body announced too large that arrived
// whole, or the last piece counted at the end): callers check BrokenLimit before the error.
QNetworkReply *BoundedGet(QNetworkAccessManager &client, const QUrl &url, const RequestLimits &limits);

// After the reply has finished: a sentence saying which limit ended it, or empty.
QString BrokenLimit(const QNetworkReply &reply);

} // namespace tarnwick
