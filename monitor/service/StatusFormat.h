// One tick's figures as the service serves them: the JSON object of /status and of each /events
// event, and the Prometheus text exposition of /metrics; and the JSON read back into the figures,
// so a desktop that shows a remote service's bucket or monthly allowance shows the figures as served.
#pragma once

#include "monitor/accounting/FapTick.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace tarnwick {

// What the service says about itself besides the tick's figures.
struct ServiceIdentity {
    QString Version; // the program's version, "1.11"
    QString Device;  // the capture device (or replay file) the figures come from
};

// The tick's time as a point in time (the day value read in the service's local time zone).
QDateTime TickTime(const TickResult &r);

// One JSON object on one line (no line break inside, so it fits one Server-Sent Events data
// line). Times that do not apply are null. "plan" names the kind; a monthly allowance adds its
// figures as the object "allowance", its date-times in local time with the UTC offset.
QByteArray StatusJson(const TickResult &r, const ServiceIdentity &id);

// The /metrics body: HELP and TYPE for every family, counters ending in _total, bytes in _bytes,
// seconds in _seconds; a time that does not apply has no sample. tarnwick_plan_info names the
// kind; the tarnwick_allowance_* families are there only for a monthly allowance.
QByteArray MetricsText(const TickResult &r, const ServiceIdentity &id);

// A label value of the exposition: backslash, double quote and line feed escaped.
QByteArray PrometheusLabelValue(const QString &s);

// A served status read back. Nothing when the text is not such an object (a field missing, of
// the wrong kind, or a figure outside what this program's model can give: negative bytes, a
// level over 100 %, a time beyond a year), with the reason in `reason`; Now is the tick's time on this computer's local day scale. A status without
// "plan" (a service older than monthly allowances) is a bucket's.
struct ServedStatus {
    TickResult Figures;
    ServiceIdentity Identity;
    QDateTime Time;
};
std::optional<ServedStatus> ParseStatusJson(const QByteArray &json, QString *reason = nullptr);

} // namespace tarnwick
