// The once-per-run question to the update server: reads the reminder file, asks the server and
// keeps the answer for the update window.
#pragma once

#include "monitor/update/BoundedRequest.h"

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>

namespace tarnwick {

// The request address: "http://" + host + "/keyaccess/checkupdate.php?ver=" + version text +
// "&prod=" + product with blanks as "%20". The version is widened to double and written with
// 15 significant digits and the locale's decimal separator (1.1f -> "1.10000002384186").
QString UpdateCheckUrl(const QString &host, const QString &product, float version, const QLocale &locale);
QString VersionText(float version, const QLocale &locale);

// Lines of a text as the update reply and the reminder file are read: a line ends at CR, LF or
// CR LF; a final line ending does not start another line.
QStringList SplitLines(const QString &text);

class TBUpdatesCheck : public QObject {
    Q_OBJECT
public:
    explicit TBUpdatesCheck(QObject *owner = nullptr);

    // Decides from the reminder file whether to ask, then asks and reads the reply. The wait for
    // the server keeps the event loop running and is bounded by Limits. Errors (reminder file
    // neither readable nor writable, request failed, over a limit, malformed reply) are thrown as
    // std::runtime_error and leave NewVersionFound at 0.
    // Reminder::Ignore: the user asked for this check, so the reminder file does not decide.
    enum class Reminder { Consult, Ignore };
    void CheckForUpdates(const QString &productName, float version, Reminder reminder = Reminder::Consult);

    std::int32_t NewVersionFound = 0;
    QString DownloadUrl;
    QString UpdateDescription;
    float NewVersion = 0.0f;
    QString ProductName;

    // The user's regional formats and the clock; tests set their own.
    QLocale Locale = QLocale::system();
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // The reply's size and the whole exchange are bounded: the server could otherwise fill memory
    // or hold the check open for ever.
    RequestLimits Limits = limits::kUpdateCheck;
    // How many requests were sent (for tests: a decision not to ask sends none).
    int RequestsMade = 0;

private:
    bool ReminderSaysAsk();
    QByteArray Fetch(const QString &url);
};

// Replaces the reminder file "remindin.dat" in the program directory by one line (CR LF ended).
// Throws std::runtime_error "Unable to write to <path>" when the file cannot be written.
void WriteReminderFile(const QString &firstLine);
QString ReminderFilePath();

} // namespace tarnwick
