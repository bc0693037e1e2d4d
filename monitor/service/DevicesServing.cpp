/*
 * Turns a LiveDevices snapshot into a JSON event and a Prometheus text, and answers requests to
 * name a device. Both outputs take their devices from Busiest, each with its own ranking and
 * limit. A naming request passes every check on its body before the caller's writer runs, and the
 * writer's outcome decides the status. Nothing is kept between calls.
 */
#include "monitor/service/DevicesServing.h"

#include "monitor/devices/DeviceTable.h"
#include "monitor/service/StatusFormat.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <vector>

namespace tarnwick {

namespace {

// Building the reply through QJsonDocument escapes quotes in the text, which the messages below
// contain.
QByteArray ErrorReply(const QString &text)
{
    return QJsonDocument(QJsonObject{{"error", text}}).toJson(QJsonDocument::Compact);
}

// Returns pointers into `devices`, valid only while that snapshot lives unchanged. `then` decides
// between equal measures: with rates 500, 200 and 500 and a max of 2, both 500s are returned, the
// one with the larger `then` first.
std::vector<const LiveDevice *> Busiest(const LiveDevices &devices, std::size_t max,
                                        std::int64_t (*measure)(const LiveDevice &), std::int64_t (*then)(const LiveDevice &))
{
    std::vector<const LiveDevice *> out;
    out.reserve(devices.Devices.size());
    for (const LiveDevice &d : devices.Devices) out.push_back(&d);
    const auto more = [&](const LiveDevice *a, const LiveDevice *b) {
        const std::int64_t ma = measure(*a), mb = measure(*b);
        if (ma != mb) return ma > mb;
        const std::int64_t ta = then(*a), tb = then(*b);
        if (ta != tb) return ta > tb;
        return a->Key < b->Key; // the same order at every update for equal figures
    };
    // Without the clamp, a max above the number of devices would put the middle iterator past the
    // end.
    const std::size_t n = std::min(max, out.size());
    // Only the first n places are sorted; the rest is in no particular order and is cut off next.
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), more);
    out.resize(n);
    return out;
}

// Both directions are added, so a device that only uploads ranks like one that only downloads as
// much.
std::int64_t Rate(const LiveDevice &d) { return d.DownRate + d.UpRate; }
std::int64_t Today(const LiveDevice &d) { return d.DayDown + d.DayUp; }
std::int64_t SinceStart(const LiveDevice &d) { return d.RunDown + d.RunUp; }

} // namespace

QByteArray DevicesEventJson(const LiveDevices &devices, std::size_t max)
{
    QJsonArray list;
    for (const LiveDevice *d : Busiest(devices, max, &Rate, &Today)) {
        QJsonObject o;
        o["key"] = d->Key;
        // An unknown address is sent as null rather than as an empty text.
        o["mac"] = d->Mac.isEmpty() ? QJsonValue() : QJsonValue(d->Mac);
        o["name"] = d->Name;
        o["addresses"] = QJsonArray::fromStringList(d->Addresses);
        // JSON numbers are held as doubles here, exact for whole numbers up to 2^53.
        o["download_bytes_per_second"] = double(d->DownRate);
        o["upload_bytes_per_second"] = double(d->UpRate);
        o["downloaded_bytes_today"] = double(d->DayDown);
        o["uploaded_bytes_today"] = double(d->DayUp);
        list.append(o);
    }
    QJsonObject o;
    // The cast drops fractions of a millisecond: 1.2345 s becomes 1234 ms and prints as
    // 1970-01-01T00:00:01.234Z.
    o["time"] = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(devices.UnixTime * 1000.0), Qt::UTC)
                    .toString(Qt::ISODateWithMs);
    o["interval_seconds"] = devices.Interval;
    o["devices"] = list;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray DeviceMetricsText(const LiveDevices &devices, std::size_t top)
{
    // Ranked by the bytes since the start, the same sums the two counters report, so a short burst
    // does not by itself displace a device with a larger total.
    const std::vector<const LiveDevice *> shown = Busiest(devices, top, &SinceStart, &Rate);
    if (shown.empty()) return {};
    // Built once and shared by both families; labels[i] belongs to shown[i], so the two must keep
    // the same order.
    std::vector<QByteArray> labels;
    for (const LiveDevice *d : shown)
        labels.push_back("{device=\"" + PrometheusLabelValue(d->Key) + "\",mac=\"" + PrometheusLabelValue(d->Mac) +
                         "\",name=\"" + PrometheusLabelValue(d->Name) + "\"}");
    QByteArray out;
    // Writes the HELP and TYPE lines and then all samples of one metric, because the text format
    // wants a metric's lines in one group.
    const auto family = [&](const char *name, const char *help, std::int64_t LiveDevice::*field) {
        out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + " counter\n";
        for (std::size_t i = 0; i < shown.size(); ++i)
            out += name + labels[i] + ' ' + QByteArray::number(static_cast<qlonglong>(shown[i]->*field)) + '\n';
    };
    const QByteArray bound = QByteArray::number(static_cast<qulonglong>(top));
    // The joined help text is a temporary that lives until this call ends, so `family` may read
    // the pointer but must not keep it.
    family("tarnwick_device_downloaded_bytes_total",
           ("Bytes downloaded by a device since the monitor started (the " + bound + " devices with the most bytes).").constData(),
           &LiveDevice::RunDown);
    family("tarnwick_device_uploaded_bytes_total",
           ("Bytes uploaded by a device since the monitor started (the " + bound + " devices with the most bytes).").constData(),
           &LiveDevice::RunUp);
    return out;
}

ServiceReply AnswerDeviceNameRequest(const QByteArray &body, const DeviceNameWriter &write)
{
    const auto refuse = [](int status, const QString &text) {
        return ServiceReply{status, "application/json", ErrorReply(text)};
    };
    QJsonParseError parse{};
    // An empty body is a parse error, and an array parses but is not an object; both get 400.
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return refuse(400, QStringLiteral("the body must be a JSON object {\"mac\": \"...\", \"name\": \"...\"}"));
    const QJsonObject o = doc.object();
    // A missing key yields an undefined value, which is not a string, so it is refused like a
    // wrong type.
    if (!o.value("mac").isString()) return refuse(400, QStringLiteral("\"mac\" must be a text"));
    if (!o.value("name").isString()) return refuse(400, QStringLiteral("\"name\" must be a text (empty to take the name away)"));
    const QString mac = o.value("mac").toString();
    // At most 64 characters are echoed, so a huge value cannot swell the reply.
    if (!CanonicalMac(mac)) return refuse(400, QStringLiteral("\"%1\" is not a MAC address").arg(mac.left(64)));
    QString error;
    // The writer gets the address as it was sent. The status hangs on how its error text begins:
    // rewording "Unable to write" there would turn a 500 into a 400.
    if (!write(mac, o.value("name").toString(), error))
        // The settings file's refusal of a write is the service's trouble, not the request's.
        return refuse(error.startsWith(QLatin1String("Unable to write")) ? 500 : 400, error);
    return ServiceReply{204, "text/plain; charset=utf-8", {}};
}

} // namespace tarnwick
