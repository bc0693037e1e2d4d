#include "monitor/service/StatusFormat.h"

#include "monitor/core/Formats.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <functional>
#include <type_traits>

namespace tarnwick {

namespace {

// One figure of the JSON object: how it is written and how it is read back. A single table
// keeps the two directions from drifting apart.
struct JsonField {
    const char *Name;
    std::function<QJsonValue(const TickResult &)> Get;
    std::function<bool(TickResult &, const QJsonValue &)> Set;
};

template <typename T>
JsonField Field(const char *name, T TickResult::*member)
{
    JsonField f;
    f.Name = name;
    f.Get = [member](const TickResult &r) -> QJsonValue {
        const T &v = r.*member;
        if constexpr (std::is_same_v<T, bool>) {
            return v;
        } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
            return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue(QJsonValue::Null);
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<qint64>(v);
        } else {
            return static_cast<double>(v);
        }
    };
    f.Set = [member](TickResult &r, const QJsonValue &v) -> bool {
        T &out = r.*member;
        if constexpr (std::is_same_v<T, bool>) {
            if (!v.isBool()) return false;
            out = v.toBool();
        } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
            if (v.isNull()) {
                out.reset();
                return true;
            }
            if (!v.isDouble()) return false;
            const qint64 i = v.toInteger(INT64_MIN);
            if (i < INT32_MIN || i > INT32_MAX) return false;
            out = static_cast<std::int32_t>(i);
        } else if constexpr (std::is_integral_v<T>) {
            if (!v.isDouble()) return false;
            const qint64 i = v.toInteger(INT64_MIN);
            if (i == INT64_MIN || i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(i);
        } else {
            if (!v.isDouble()) return false;
            out = static_cast<T>(v.toDouble());
        }
        return true;
    };
    return f;
}

const std::vector<JsonField> &Fields()
{
    static const std::vector<JsonField> fields = {
        Field("level_percent", &TickResult::LevelPercent),
        Field("level_fraction", &TickResult::LevelFraction),
        Field("remaining_bytes", &TickResult::RemainingAllowance),
        Field("bucket_fill_bytes", &TickResult::FapBytes),
        Field("limit_bytes", &TickResult::FapMax),
        Field("throttle_limit_bytes", &TickResult::ThrottleLimit),
        Field("recharge_bytes_per_second", &TickResult::FapRecharge),
        Field("net_recharge_bytes_per_second", &TickResult::NetRecharge),
        Field("throttled", &TickResult::Throttled),
        Field("cut_off", &TickResult::CutOff),
        Field("off_peak", &TickResult::OffPeak),
        Field("bytes_to_throttle", &TickResult::BytesToThrottle),
        Field("bytes_to_cut_off", &TickResult::BytesToCutOff),
        Field("full_recovery_seconds", &TickResult::FullRecoverySeconds),
        Field("time_to_throttle_seconds", &TickResult::TimeToThrottleSeconds),
        Field("time_to_cut_off_seconds", &TickResult::TimeToCutOffSeconds),
        Field("download_speed_average", &TickResult::DownSpeedAvg),
        Field("download_speed_instant", &TickResult::DownSpeedInstant),
        Field("download_rate_smoothed", &TickResult::DownRateSmoothed),
        Field("upload_speed_average", &TickResult::UpSpeedAvg),
        Field("upload_speed_instant", &TickResult::UpSpeedInstant),
        Field("downloaded_bytes_total", &TickResult::TotalDown),
        Field("uploaded_bytes_total", &TickResult::TotalUp),
        Field("packets_received", &TickResult::PacketsReceived),
        Field("packets_sent", &TickResult::PacketsSent),
        Field("average_packet_size", &TickResult::AvgPacketSize),
        Field("tick_downloaded_bytes", &TickResult::TickDownBytes),
        Field("tick_uploaded_bytes", &TickResult::TickUpBytes),
        Field("tick_packets", &TickResult::TickPackets),
    };
    return fields;
}

QString RestrictionText(const TickResult &r)
{
    return r.CutOff ? QStringLiteral("CUT OFF") : r.Throttled ? QStringLiteral("THROTTLED") : QStringLiteral("none");
}

// Numbers of the exposition in the C format whatever the locale: shortest text that reads back
// to the same double.
void AppendNumber(QByteArray &out, double v)
{
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

void AppendNumber(QByteArray &out, std::int64_t v)
{
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

// A label value with backslash, double quote and line feed escaped.
QByteArray LabelValue(const QString &s)
{
    QByteArray out;
    for (const char c : s.toUtf8()) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class Exposition {
public:
    void Family(const char *name, const char *type, const char *help)
    {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    template <typename V>
    void Sample(V value, const QByteArray &labels = {})
    {
        out_ += name_;
        out_ += labels;
        out_ += ' ';
        if constexpr (std::is_integral_v<V>) AppendNumber(out_, static_cast<std::int64_t>(value));
        else AppendNumber(out_, static_cast<double>(value));
        out_ += '\n';
    }
    void Gauge(const char *name, const char *help, double value)
    {
        Family(name, "gauge", help);
        Sample(value);
    }
    void Optional(const char *name, const char *help, const std::optional<std::int32_t> &v)
    {
        Family(name, "gauge", help);
        if (v) Sample(*v);
    }
    QByteArray Text() const { return out_; }

private:
    const char *name_ = "";
    QByteArray out_;
};

} // namespace

QDateTime TickTime(const TickResult &r)
{
    return FromDateTimeValue(r.Now);
}

QByteArray StatusJson(const TickResult &r, const ServiceIdentity &id)
{
    QJsonObject o;
    o["time"] = TickTime(r).toUTC().toString(Qt::ISODateWithMs);
    o["version"] = id.Version;
    o["device"] = id.Device;
    o["restriction"] = RestrictionText(r);
    for (const JsonField &f : Fields()) o[QLatin1String(f.Name)] = f.Get(r);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray MetricsText(const TickResult &r, const ServiceIdentity &id)
{
    Exposition e;
    e.Family("tarnwick_downloaded_bytes_total", "counter", "Bytes counted as download since the counters were last reset.");
    e.Sample(r.TotalDown);
    e.Family("tarnwick_uploaded_bytes_total", "counter", "Bytes counted as upload since the counters were last reset.");
    e.Sample(r.TotalUp);
    e.Family("tarnwick_received_packets_total", "counter", "Packets counted as download since the counters were last reset.");
    e.Sample(r.PacketsReceived);
    e.Family("tarnwick_sent_packets_total", "counter", "Packets counted as upload since the counters were last reset.");
    e.Sample(r.PacketsSent);
    e.Gauge("tarnwick_bucket_fill_bytes", "Bytes downloaded and not yet recharged (the bucket fill).", r.FapBytes);
    e.Gauge("tarnwick_bucket_limit_bytes", "Cut-off limit in force.", r.FapMax);
    e.Gauge("tarnwick_bucket_remaining_bytes", "Allowance left: the limit in force less the bucket fill.", r.RemainingAllowance);
    e.Gauge("tarnwick_throttle_limit_bytes", "Bucket fill above which the provider throttles.", r.ThrottleLimit);
    e.Gauge("tarnwick_level_ratio", "Share of the allowance that is left (1 is a full allowance).", r.LevelFraction);
    e.Gauge("tarnwick_recharge_bytes_per_second", "Recharge rate of the allowance.", r.FapRecharge);
    e.Gauge("tarnwick_net_recharge_bytes_per_second",
            "Recharge rate less the smoothed download rate; negative while the bucket fills.", r.NetRecharge);
    e.Gauge("tarnwick_throttled", "1 while the bucket fill is above the throttle limit.", r.Throttled ? 1 : 0);
    e.Gauge("tarnwick_cut_off", "1 while the cut-off is in force.", r.CutOff ? 1 : 0);
    e.Gauge("tarnwick_off_peak", "1 while the off-peak limit is in force.", r.OffPeak ? 1 : 0);
    e.Gauge("tarnwick_throttle_headroom_bytes", "Bytes left before throttling; negative while throttled.", r.BytesToThrottle);
    e.Gauge("tarnwick_cut_off_headroom_bytes",
            "Bytes left before the cut-off; while cut off, the bytes still to recharge (zero or negative).", r.BytesToCutOff);
    e.Optional("tarnwick_full_recovery_seconds", "Time until the whole allowance is back, ignoring downloads.",
               r.FullRecoverySeconds);
    e.Optional("tarnwick_time_to_throttle_seconds", "Time until throttling starts or ends at the current rates.",
               r.TimeToThrottleSeconds);
    e.Optional("tarnwick_time_to_cut_off_seconds", "Time until the cut-off starts or ends at the current rates.",
               r.TimeToCutOffSeconds);
    e.Family("tarnwick_download_speed_bytes_per_second", "gauge", "Smoothed download speed.");
    e.Sample(r.DownSpeedAvg, "{smoothing=\"average\"}");
    e.Sample(r.DownSpeedInstant, "{smoothing=\"instant\"}");
    e.Sample(r.DownRateSmoothed, "{smoothing=\"estimate\"}");
    e.Family("tarnwick_upload_speed_bytes_per_second", "gauge", "Smoothed upload speed.");
    e.Sample(r.UpSpeedAvg, "{smoothing=\"average\"}");
    e.Sample(r.UpSpeedInstant, "{smoothing=\"instant\"}");
    e.Gauge("tarnwick_tick_downloaded_bytes", "Bytes counted as download in the last second.", r.TickDownBytes);
    e.Gauge("tarnwick_tick_uploaded_bytes", "Bytes counted as upload in the last second.", r.TickUpBytes);
    e.Gauge("tarnwick_tick_packets", "Packets counted in either direction in the last second.", r.TickPackets);
    e.Gauge("tarnwick_average_packet_size_bytes", "Smoothed length of the counted packets.", r.AvgPacketSize);
    e.Gauge("tarnwick_last_tick_timestamp_seconds", "Time of the last tick, seconds since the Unix epoch.",
            static_cast<double>(TickTime(r).toMSecsSinceEpoch()) / 1000.0);
    e.Family("tarnwick_build_info", "gauge", "Version of the program; always 1.");
    e.Sample(1, "{version=\"" + LabelValue(id.Version) + "\"}");
    e.Family("tarnwick_capture_info", "gauge", "Device the figures are counted on; always 1.");
    e.Sample(1, "{device=\"" + LabelValue(id.Device) + "\"}");
    return e.Text();
}

std::optional<ServedStatus> ParseStatusJson(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    ServedStatus s;
    for (const JsonField &f : Fields()) {
        if (!f.Set(s.Figures, o.value(QLatin1String(f.Name)))) return std::nullopt;
    }
    const QJsonValue time = o.value("time"), version = o.value("version"), device = o.value("device");
    if (!time.isString() || !version.isString() || !device.isString()) return std::nullopt;
    s.Time = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    if (!s.Time.isValid()) return std::nullopt;
    s.Figures.Now = ToDateTimeValue(s.Time.toLocalTime());
    s.Identity.Version = version.toString();
    s.Identity.Device = device.toString();
    return s;
}

} // namespace tarnwick
