/*
 * Asks the update server for a newer version and keeps the answer in the object's fields.
 * CheckForUpdates first lets the reminder file veto the request, then builds the address, fetches
 * the body while events keep running, and reads it by lines: a first line of 0 means nothing new,
 * otherwise the second is the download address, the third the version and the rest the
 * description. Failures are thrown as std::runtime_error and leave NewVersionFound at 0.
 */
#include "monitor/update/Bupdatescheck.h"

#include "monitor/core/Core.h"
#include "monitor/update/Stringutils.h"
#include "monitor/update/Timeutils.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QUrl>
#include <charconv>
#include <stdexcept>

namespace tarnwick {

namespace {

constexpr std::int64_t kRemindAfterSeconds = 432000; // five days

std::runtime_error Error(const QString &text) { return std::runtime_error(text.toStdString()); }

// A reply that reached us with an HTTP status (also an error status) is read like any other; only
// a failure below HTTP (name, connection, break-off, time-out) is an error of the request.
bool IsTransportFailure(const QNetworkReply &reply)
{
    const QNetworkReply::NetworkError e = reply.error();
    if (e == QNetworkReply::NoError) return false;
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return true;
    // Qt numbers its errors in ranges: connection and proxy errors lie below ContentAccessDenied,
    // so a 404 page passes as a reply while a connection closed midway fails. The two protocol
    // errors lie above that bound and have to be named.
    return e < QNetworkReply::ContentAccessDenied || e == QNetworkReply::ProtocolUnknownError ||
           e == QNetworkReply::ProtocolFailure;
}

} // namespace

QString VersionText(float version, const QLocale &locale)
{
    char buf[64];
    // Up to fifteen significant digits of the widened float, without trailing zeros: 1.5f gives
    // 1.5, but 1.11f gives 1.11000001430511.
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(version), std::chars_format::general, 15);
    QString text = QString::fromLatin1(buf, res.ptr - buf);
    text.replace(QLatin1Char('.'), locale.decimalPoint());
    return text;
}

QString UpdateCheckUrl(const QString &host, const QString &product, float version, const QLocale &locale)
{
    return QStringLiteral("http://") + host + QStringLiteral("/keyaccess/checkupdate.php?ver=") +
           VersionText(version, locale) + QStringLiteral("&prod=") +
           ReplaceAll(product, QStringLiteral(" "), QStringLiteral("%20"));
}

QStringList SplitLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n')) continue;
        lines.append(text.mid(start, i - start));
        // CR LF is one break, so the LF is skipped; otherwise every such line would be followed by
        // an empty one.
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
        start = i + 1;
    }
    // Text ending in a break adds no empty last line: "0\r\n" gives one line, and empty text gives
    // none.
    if (start < n) lines.append(text.mid(start));
    return lines;
}

QString ReminderFilePath() { return SettingsDirectory() + QStringLiteral("remindin.dat"); }

void WriteReminderFile(const QString &firstLine)
{
    const QString path = ReminderFilePath();
    // The old file is replaced only by commit, so a failed write leaves the previous answer in
    // place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write((firstLine + QStringLiteral("\r\n")).toUtf8()) < 0 ||
        !file.commit())
        throw Error(QStringLiteral("Unable to write to ") + path);
}

TBUpdatesCheck::TBUpdatesCheck(QObject *owner) : QObject(owner) {}

// A reminder file with no usable answer is rewritten here; if that write fails, the exception ends
// the check before any request is made.
bool TBUpdatesCheck::ReminderSaysAsk()
{
    QFile file(ReminderFilePath());
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray data = file.readAll();
        const QStringList lines = SplitLines(QString::fromUtf8(data));
        if (file.error() == QFileDevice::NoError && !lines.isEmpty()) {
            if (lines.first() == QLatin1String("-1")) return false;
            const QDateTime now = Now();
            const auto moment = ParseRegionalDateTime(lines.first(), Locale, now.date().year());
            if (moment) {
                // 64-bit: the difference stays true however far apart the two moments lie.
                const std::int64_t elapsed = EpochSeconds(DateTimeValueOf(now)) - EpochSeconds(DateTimeValueOf(*moment));
                // Four days are 345600 seconds and stay silent; exactly five days ask again. A
                // moment still ahead gives a negative difference and stays silent too.
                return elapsed >= kRemindAfterSeconds;
            }
        }
    }
    // Missing, empty or unreadable: ask at every start until the user decides otherwise.
    WriteReminderFile(QStringLiteral("1"));
    return true;
}

QByteArray TBUpdatesCheck::Fetch(const QString &url)
{
    QNetworkAccessManager client;
    ++RequestsMade;
    QPointer<QNetworkReply> reply = BoundedGet(client, QUrl(url, QUrl::TolerantMode), Limits);

    // The wait keeps dispatching events, so the monitor window keeps ticking meanwhile.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not signal again, and the loop would wait for it in
    // vain.
    if (!reply->isFinished()) loop.exec();

    if (!reply->isFinished()) {
        // The application is ending: its exit ended this wait too.
        reply->abort();
        reply->deleteLater();
        throw Error(QStringLiteral("The update check was cancelled because Tarnwick is closing"));
    }
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    // Tested first because an aborted reply also carries a cancellation error, which would be
    // reported as an unreachable server.
    if (const QString broken = BrokenLimit(*reply); !broken.isEmpty())
        throw Error(QStringLiteral("The update server's reply was refused: ") + broken);
    if (IsTransportFailure(*reply))
        throw Error(QStringLiteral("Could not reach the update server: ") + reply->errorString());
    return reply->readAll();
}

void TBUpdatesCheck::CheckForUpdates(const QString &productName, float version, Reminder reminder)
{
    // Cleared before anything can return or throw, so an earlier find does not survive this check.
    NewVersionFound = 0;
    if (reminder == Reminder::Consult && !ReminderSaysAsk()) return;
    ProductName = productName;

    const QByteArray body = Fetch(UpdateCheckUrl(UpdateServerHost(), productName, version, Locale));
    const QStringList lines = SplitLines(QString::fromUtf8(body));
    if (!lines.isEmpty() && lines.first() == QLatin1String("0")) return;
    if (lines.size() < 3)
        throw Error(QStringLiteral("The update server's reply is malformed: it has fewer than three lines"));

    QLocale numbers = Locale;
    // Without this, a locale that groups with commas would read "1,234" as 1234 instead of
    // refusing it.
    numbers.setNumberOptions(numbers.numberOptions() | QLocale::RejectGroupSeparator);
    bool ok = false;
    const double newVersion = numbers.toDouble(lines.at(2).trimmed(), &ok);
    if (!ok)
        throw Error(QStringLiteral("The update server's reply is malformed: '") + lines.at(2) +
                    QStringLiteral("' is not a valid version number"));

    QString description;
    for (qsizetype i = 3; i < lines.size(); ++i) description += lines.at(i) + QStringLiteral("\r\n");
    // Assigned after the last throw, so a malformed reply leaves the previous address, version and
    // description untouched.
    DownloadUrl = lines.at(1);
    NewVersion = static_cast<float>(newVersion);
    UpdateDescription = description;
    NewVersionFound = 1;
}

} // namespace tarnwick
