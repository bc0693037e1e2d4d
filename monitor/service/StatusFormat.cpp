#include "monitor/service/StatusFormat.h"

#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Notices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

namespace tarnwick {

namespace {

// One figure of a JSON object: how it is written and how it is read back. A single table
// keeps the two directions from drifting apart.
template <typename S>
struct JsonField {
    const char *Name;
    std::function<QJsonValue(const S &)> Get;
    std::function<bool(S &, const QJsonValue &)> Set;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A number or a flag; an optional one is null when absent.
template <typename T>
QJsonValue ToJson(const T &v)
{
    if constexpr (IsOptional<T>::value) {
        return v ? ToJson(*v) : QJsonValue(QJsonValue::Null);
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<qint64>(v);
    } else {
        return static_cast<double>(v);
    }
}

// Integers must be whole and within the figure's type: a wider number is not a figure this
// program could have served.
template <typename T>
bool FromJson(T &out, const QJsonValue &v)
{
    if constexpr (IsOptional<T>::value) {
        if (v.isNull()) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!FromJson(inner, v)) return false;
        out = inner;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.isBool()) return false;
        out = v.toBool();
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
}

template <typename S, typename T>
JsonField<S> Field(const char *name, T S::*member)
{
    return {name, [member](const S &r) { return ToJson(r.*member); },
            [member](S &r, const QJsonValue &v) { return FromJson(r.*member, v); }};
}

// A date-time value as ISO 8601 local time with its offset from UTC ("2025-03-01T00:00:00.000+01:00"):
// the wall-clock time a user reads, and still one point in time for a reader in another zone.
QJsonValue DateTimeJson(double value)
{
    const QDateTime t = FromDateTimeValue(value);
    if (!t.isValid()) return QJsonValue(QJsonValue::Null);
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

std::optional<double> DateTimeFromJson(const QJsonValue &v)
{
    if (!v.isString()) return std::nullopt;
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    return ToDateTimeValue(t.toLocalTime());
}

template <typename S>
JsonField<S> DateField(const char *name, double S::*member)
{
    return {name, [member](const S &r) { return DateTimeJson(r.*member); },
            [member](S &r, const QJsonValue &v) {
                const auto t = DateTimeFromJson(v);
                if (t) r.*member = *t;
                return t.has_value();
            }};
}

template <typename S>
JsonField<S> DateField(const char *name, std::optional<double> S::*member)
{
    return {name, [member](const S &r) { return r.*member ? DateTimeJson(*(r.*member)) : QJsonValue(QJsonValue::Null); },
            [member](S &r, const QJsonValue &v) {
                if (v.isNull()) {
                    (r.*member).reset();
                    return true;
                }
                r.*member = DateTimeFromJson(v);
                return (r.*member).has_value();
            }};
}

const std::vector<JsonField<TickResult>> &Fields()
{
    static const std::vector<JsonField<TickResult>> fields = {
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

// The "allowance" object of a monthly allowance.
const std::vector<JsonField<AllowanceFigures>> &AllowanceFields()
{
    using A = AllowanceFigures;
    static const std::vector<JsonField<A>> fields = {
        Field("allowance_bytes", &A::Allowance),
        Field("topups_bytes", &A::TopUps),
        Field("used_bytes", &A::Used),
        Field("left_bytes", &A::Left),
        Field("level_fraction", &A::LevelFraction),
        Field("level_percent", &A::LevelPercent),
        Field("slowed", &A::Slowed),
        Field("free_hours", &A::FreeHours),
        Field("days_left", &A::DaysLeft),
        Field("daily_budget_bytes", &A::DailyBudget),
        Field("used_today_bytes", &A::UsedToday),
        Field("projected_bytes", &A::Projected),
        DateField("run_out_at", &A::RunOutAt),
        Field("time_to_run_out_seconds", &A::TimeToRunOutSeconds),
        DateField("cycle_start", &A::CycleStart),
        DateField("cycle_end", &A::CycleEnd),
        DateField("counted_since", &A::CountedSince),
    };
    return fields;
}

QString PlanText(const TickResult &r)
{
    return PlanKindText(r.Allowance ? PlanKind::MonthlyAllowance : PlanKind::Bucket);
}

// Seconds since the Unix epoch of a date-time value.
double UnixSeconds(double dateTime)
{
    return static_cast<double>(FromDateTimeValue(dateTime).toMSecsSinceEpoch()) / 1000.0;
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
    template <typename V>
    void Optional(const char *name, const char *help, const std::optional<V> &v)
    {
        Family(name, "gauge", help);
        if (v) Sample(*v);
    }
    QByteArray Text() const { return out_; }

private:
    const char *name_ = "";
    QByteArray out_;
};

// Only for a monthly allowance. Names avoid "days" and "hours": the exposition's linter takes
// them for time units that should be seconds.
void AllowanceMetrics(Exposition &e, const AllowanceFigures &a)
{
    const auto bytes = [&e](const char *name, const char *help, std::int64_t v) {
        e.Family(name, "gauge", help);
        e.Sample(v);
    };
    bytes("tarnwick_allowance_bytes", "Allowance of the billing cycle, top-ups included.", a.Allowance);
    bytes("tarnwick_allowance_topups_bytes", "Top-ups bought in this billing cycle.", a.TopUps);
    bytes("tarnwick_allowance_used_bytes",
          "Bytes counted in this billing cycle (free hours excluded; uploads when the plan counts them).", a.Used);
    bytes("tarnwick_allowance_left_bytes", "Allowance left in this billing cycle.", a.Left);
    bytes("tarnwick_allowance_daily_budget_bytes",
          "Bytes a day that last until the next billing day: what was left at today's midnight over the days left.",
          a.DailyBudget);
    bytes("tarnwick_allowance_used_today_bytes", "Bytes counted since today's midnight.", a.UsedToday);
    e.Optional("tarnwick_allowance_projected_bytes",
               "Use at the end of the billing cycle at the cycle's average daily rate; no sample before an hour of counting.",
               a.Projected);
    e.Gauge("tarnwick_allowance_day_count_left", "Calendar days left in the billing cycle, today and its last day included.",
            a.DaysLeft);
    e.Gauge("tarnwick_allowance_slowed", "1 while the allowance is used up and the link is slowed.", a.Slowed ? 1 : 0);
    e.Gauge("tarnwick_allowance_free_window", "1 during the free hours, whose traffic is not counted.", a.FreeHours ? 1 : 0);
    e.Optional("tarnwick_allowance_run_out_seconds", "Time until the allowance is used up at the current counted rate.",
               a.TimeToRunOutSeconds);
    e.Family("tarnwick_allowance_run_out_timestamp_seconds", "gauge",
             "When the allowance would be used up at the cycle's average daily rate, if before the cycle ends; "
             "seconds since the Unix epoch.");
    if (a.RunOutAt) e.Sample(UnixSeconds(*a.RunOutAt));
    e.Gauge("tarnwick_allowance_cycle_start_timestamp_seconds", "Start of the billing cycle, seconds since the Unix epoch.",
            UnixSeconds(a.CycleStart));
    e.Gauge("tarnwick_allowance_cycle_end_timestamp_seconds",
            "End of the billing cycle (the next billing day's midnight), seconds since the Unix epoch.", UnixSeconds(a.CycleEnd));
    e.Gauge("tarnwick_allowance_counted_since_timestamp_seconds",
            "Since when the billing cycle's use is known (the usage history's start), seconds since the Unix epoch.",
            UnixSeconds(a.CountedSince));
}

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
    for (const JsonField<TickResult> &f : Fields()) o[QLatin1String(f.Name)] = f.Get(r);
    o["plan"] = PlanText(r);
    if (r.Allowance) {
        QJsonObject a;
        for (const JsonField<AllowanceFigures> &f : AllowanceFields()) a[QLatin1String(f.Name)] = f.Get(*r.Allowance);
        o["allowance"] = a;
    }
    // What the program goes on with but should be told: null / [] while all is well.
    const QString history = Notices::Instance().HistoryProblem();
    o["history_problem"] = history.isEmpty() ? QJsonValue() : QJsonValue(history);
    o["settings_problems"] = QJsonArray::fromStringList(Notices::Instance().SettingsProblems());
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
    e.Family("tarnwick_plan_info", "gauge", "Kind of plan the figures are modelled on (bucket or allowance); always 1.");
    e.Sample(1, "{kind=\"" + LabelValue(PlanText(r)) + "\"}");
    if (r.Allowance) AllowanceMetrics(e, *r.Allowance);
    return e.Text();
}

std::optional<ServedStatus> ParseStatusJson(const QByteArray &json)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    ServedStatus s;
    for (const JsonField<TickResult> &f : Fields()) {
        if (!f.Set(s.Figures, o.value(QLatin1String(f.Name)))) return std::nullopt;
    }
    // A service from before monthly allowances sends no plan: a bucket.
    const QJsonValue plan = o.value("plan"), allowance = o.value("allowance");
    const QString bucketText = PlanKindText(PlanKind::Bucket), allowanceText = PlanKindText(PlanKind::MonthlyAllowance);
    if (plan.isUndefined() || plan.toString() == bucketText) {
        if (!allowance.isUndefined()) return std::nullopt;
    } else if (plan.toString() == allowanceText) {
        if (!allowance.isObject()) return std::nullopt;
        const QJsonObject a = allowance.toObject();
        AllowanceFigures figures;
        for (const JsonField<AllowanceFigures> &f : AllowanceFields()) {
            if (!f.Set(figures, a.value(QLatin1String(f.Name)))) return std::nullopt;
        }
        s.Figures.Allowance = figures;
    } else {
        return std::nullopt;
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
