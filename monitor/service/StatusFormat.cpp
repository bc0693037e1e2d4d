/*
 * Turns a tick's figures into a JSON status and a Prometheus text, and reads the JSON back into a
 * tick. Two field tables, one for the tick and one for a monthly allowance, drive both JSON
 * directions: StatusJson calls each field's Get, ParseStatusJson walks the same table in order,
 * checks ranges and calls Set. A field added to a table is therefore written and demanded on
 * reading at once. Keys outside the tables are handled by hand in those two functions. The metrics
 * do not use the tables: MetricsText builds them family by family in one Exposition.
 */
#include "monitor/service/StatusFormat.h"

#include "monitor/accounting/LimitsShown.h"
#include "monitor/core/AllowancePlan.h"
#include "monitor/core/Formats.h"
#include "monitor/core/Notices.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

namespace tarnwick {

namespace {

// One figure of a JSON object: how it is written and how it is read back. A single table
// keeps the two directions from drifting apart.
// The values a figure can take in this program's model; a number outside is no figure it serves.
struct Range {
    // Both bounds are inclusive, as ReadFields refuses only what lies strictly outside. The
    // defaults span all finite doubles, so a field without limits is checked by its type alone.
    double Min = -std::numeric_limits<double>::max();
    double Max = std::numeric_limits<double>::max();
};
// 366 days, so that a leap year fits: 31,622,400 seconds.
constexpr double kYear = 366.0 * 86400.0;
constexpr double kBytesPerSecond = 2147483648.0; // the model's rates are 32-bit
constexpr Range kAny{};
// Not negative, with no ceiling of its own: the member's type sets that in FromJson.
constexpr Range kCount{0.0, std::numeric_limits<double>::max()};
constexpr Range kSpeed{0.0, kBytesPerSecond};
constexpr Range kTime{0.0, kYear};

template <typename S>
struct JsonField {
    // A bare pointer that the table does not own, so the name must live as long as the table does;
    // string literals do.
    const char *Name;
    std::function<QJsonValue(const S &)> Get;
    // Returns false when the value does not fit the figure. It is also called for a missing key,
    // with an undefined value, and has to refuse that itself.
    std::function<bool(S &, const QJsonValue &)> Set;
    // Applied by ReadFields, and to numbers only: null, flags and texts go straight to Set.
    // Writing does not check it.
    Range Limits{};
};

// Tells an optional member from a plain one at compile time, so that one ToJson and one FromJson
// serve both.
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
        // Asked before the integral case, because bool is an integral type too: a flag would
        // otherwise be written as 1, which FromJson refuses for a bool.
        return v;
    } else if constexpr (std::is_integral_v<T>) {
        // One explicit width keeps the choice among QJsonValue's int, qint64 and double
        // constructors unambiguous, and whole numbers above 2^53 stay exact, which they would not
        // as a double.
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
        // Read into a local first, so a value that does not fit leaves the optional as it was.
        typename T::value_type inner{};
        if (!FromJson(inner, v)) return false;
        out = inner;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.isBool()) return false;
        out = v.toBool();
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.isDouble()) return false;
        // toInteger gives its default back for a number that is not whole or does not fit 64 bits,
        // so INT64_MIN stands for "no integer": 12.5 is refused, 12.0 reads as 12. The lowest
        // 64-bit value itself is refused with them. The type's limits come next: 3000000000 does
        // not pass for a signed 32-bit member.
        const qint64 i = v.toInteger(INT64_MIN);
        if (i == INT64_MIN || i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(i);
    } else {
        if (!v.isDouble()) return false;
        const double d = v.toDouble();
        // Compared as a double before the cast, because converting a value beyond the range of a
        // narrower floating type has no defined result.
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(d);
    }
    return true;
}

// The lambdas capture the pointer to member, not an object, so one table serves every tick. A
// second member pointer in place of the Range selects the overload below.
template <typename S, typename T>
JsonField<S> Field(const char *name, T S::*member, Range limits = kAny)
{
    return {name, [member](const S &r) { return ToJson(r.*member); },
            [member](S &r, const QJsonValue &v) { return FromJson(r.*member, v); }, limits};
}

// A figure of one of the tick's groups (its frame counters, totals or rates).
template <typename S, typename G, typename T>
JsonField<S> Field(const char *name, G S::*group, T G::*member, Range limits = kAny)
{
    // The .* operators group from the left: first the group within the tick, then the figure
    // within that group.
    return {name, [group, member](const S &r) { return ToJson(r.*group.*member); },
            [group, member](S &r, const QJsonValue &v) { return FromJson(r.*group.*member, v); }, limits};
}

// A date-time value as ISO 8601 local time with its offset from UTC ("2025-03-01T00:00:00.000+01:00"):
// the wall-clock time a user reads, and still one point in time for a reader in another zone.
QJsonValue DateTimeJson(double value)
{
    const QDateTime t = FromDateTimeValue(value);
    if (!t.isValid()) return QJsonValue(QJsonValue::Null);
    // Qt writes no offset for a plain local time, so the time is first restated with its own
    // offset made explicit. The point in time stays the same; only the text gains its "+01:00".
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

std::optional<double> DateTimeFromJson(const QJsonValue &v)
{
    if (!v.isString()) return std::nullopt;
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    // The offset in the text fixes the point in time, which is then expressed in this computer's
    // zone: midnight at +01:00 on March 1 becomes 23:00 on February 28 where local time is UTC.
    return ToDateTimeValue(t.toLocalTime());
}

template <typename S>
JsonField<S> DateField(const char *name, double S::*member)
{
    return {name, [member](const S &r) { return DateTimeJson(r.*member); },
            [member](S &r, const QJsonValue &v) {
                // A null is not a string and is refused here, so a plain date has to be present;
                // the optional overload below is the one that accepts null.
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
                // Null was handled above as a proper absence, so an empty result here means a
                // value that is no date, and the read fails.
                r.*member = DateTimeFromJson(v);
                return (r.*member).has_value();
            }};
}

// Bytes to a limit: null once the limit is passed (a negative figure beside a time would read as
// a contradiction). Read back, null is the model's own figure again, rebuilt from the fill, the
// limits and the cut-off flag, which come earlier in the table.
JsonField<TickResult> ThrottleBytesField()
{
    return {"bytes_to_throttle",
            [](const TickResult &r) {
                const auto b = ShowLimits(r).BytesToThrottle;
                return b ? ToJson(*b) : QJsonValue(QJsonValue::Null);
            },
            [](TickResult &r, const QJsonValue &v) {
                if (!v.isNull()) return FromJson(r.BytesToThrottle, v);
                // The limit is widened to 64 bits before the subtraction, and the result is
                // narrowed afterwards. With a limit of 300 and a fill of 350 this gives -50, the
                // negative figure that null stood for.
                r.BytesToThrottle = static_cast<std::int32_t>(std::int64_t(r.ThrottleLimit) - r.FapBytes);
                return true;
            }};
}

JsonField<TickResult> CutOffBytesField()
{
    return {"bytes_to_cut_off",
            [](const TickResult &r) {
                const auto b = ShowLimits(r).BytesToCutOff;
                return b ? ToJson(*b) : QJsonValue(QJsonValue::Null);
            },
            [](TickResult &r, const QJsonValue &v) {
                if (!v.isNull()) return FromJson(r.BytesToCutOff, v);
                // While cut off, the distance is measured from three quarters of the limit and not
                // from the limit itself. With FapMax 400 and a fill of 350 that is 300 - 350 =
                // -50; without the cut-off it would be 400 - 350 = 50.
                r.BytesToCutOff = r.CutOff ? 0.75 * r.FapMax - r.FapBytes : double(r.FapMax) - r.FapBytes;
                return true;
            }};
}

// The order matters for reading: ReadFields fills the tick from top to bottom, and the two
// bytes-to-limit fields rebuild a null from the fill, the limits and the cut-off flag already set.
// Placed higher, they would work with the values of a tick not yet filled.
const std::vector<JsonField<TickResult>> &Fields()
{
    // The two levels have only an upper bound here, because whether a negative one is acceptable
    // depends on other figures; ParseStatusJson settles that for level_percent once the whole
    // table is read. The static is built at the first call and shared from then on.
    static const std::vector<JsonField<TickResult>> fields = {
        Field("level_percent", &TickResult::LevelPercent, {kAny.Min, 100.0}),
        Field("level_fraction", &TickResult::LevelFraction, {kAny.Min, 1.0}),
        Field("remaining_bytes", &TickResult::RemainingAllowance),
        Field("bucket_fill_bytes", &TickResult::FapBytes, kCount),
        Field("limit_bytes", &TickResult::FapMax, kCount),
        Field("throttle_limit_bytes", &TickResult::ThrottleLimit, kCount),
        Field("recharge_bytes_per_second", &TickResult::FapRecharge, kCount),
        Field("net_recharge_bytes_per_second", &TickResult::NetRecharge),
        Field("throttled", &TickResult::Throttled),
        Field("cut_off", &TickResult::CutOff),
        Field("off_peak", &TickResult::OffPeak),
        ThrottleBytesField(),
        CutOffBytesField(),
        Field("full_recovery_seconds", &TickResult::FullRecoverySeconds, kTime),
        Field("time_to_throttle_seconds", &TickResult::TimeToThrottleSeconds, kTime),
        Field("time_to_cut_off_seconds", &TickResult::TimeToCutOffSeconds, kTime),
        Field("download_speed_average", &TickResult::Rates, &SmoothedRates::DownSpeedAvg, kSpeed),
        Field("download_speed_instant", &TickResult::Rates, &SmoothedRates::DownSpeedInstant, kSpeed),
        Field("download_rate_smoothed", &TickResult::Rates, &SmoothedRates::DownRateSmoothed, kSpeed),
        Field("upload_speed_average", &TickResult::Rates, &SmoothedRates::UpSpeedAvg, kSpeed),
        Field("upload_speed_instant", &TickResult::Rates, &SmoothedRates::UpSpeedInstant, kSpeed),
        Field("downloaded_bytes_total", &TickResult::Totals, &FrameTotals::TotalDown, kCount),
        Field("uploaded_bytes_total", &TickResult::Totals, &FrameTotals::TotalUp, kCount),
        Field("packets_received", &TickResult::Totals, &FrameTotals::PacketsReceived, kCount),
        Field("packets_sent", &TickResult::Totals, &FrameTotals::PacketsSent, kCount),
        Field("average_packet_size", &TickResult::Totals, &FrameTotals::AvgPacketSize, kSpeed),
        Field("tick_downloaded_bytes", &TickResult::Frames, &FrameCounters::TickDownBytes, kCount),
        Field("tick_uploaded_bytes", &TickResult::Frames, &FrameCounters::TickUpBytes, kCount),
        Field("tick_packets", &TickResult::Frames, &FrameCounters::TickPackets, kCount),
    };
    return fields;
}

// The "allowance" object of a monthly allowance.
const std::vector<JsonField<AllowanceFigures>> &AllowanceFields()
{
    using A = AllowanceFigures;
    // Every key has to be present, but projected_bytes, time_to_run_out_seconds and run_out_at may
    // be null. Unlike the bucket's levels, these two have a floor of 0, and the time to run out is
    // not held to a year as the bucket's times are.
    static const std::vector<JsonField<A>> fields = {
        Field("allowance_bytes", &A::Allowance, kCount),
        Field("topups_bytes", &A::TopUps, kCount),
        Field("used_bytes", &A::Used, kCount),
        Field("left_bytes", &A::Left, kCount),
        Field("level_fraction", &A::LevelFraction, {0.0, 1.0}),
        Field("level_percent", &A::LevelPercent, {0.0, 100.0}),
        Field("slowed", &A::Slowed),
        Field("free_hours", &A::FreeHours),
        Field("days_left", &A::DaysLeft, {0.0, 366.0}),
        Field("daily_budget_bytes", &A::DailyBudget, kCount),
        Field("used_today_bytes", &A::UsedToday, kCount),
        Field("projected_bytes", &A::Projected, kCount),
        DateField("run_out_at", &A::RunOutAt),
        Field("time_to_run_out_seconds", &A::TimeToRunOutSeconds, kCount),
        DateField("cycle_start", &A::CycleStart),
        DateField("cycle_end", &A::CycleEnd),
        DateField("counted_since", &A::CountedSince),
    };
    return fields;
}

// The plan is not stored anywhere in the tick: it follows from whether allowance figures are
// there. ParseStatusJson holds the served text to the same rule.
QString PlanText(const TickResult &r)
{
    return PlanKindText(r.Allowance ? PlanKind::MonthlyAllowance : PlanKind::Bucket);
}

// Seconds since the Unix epoch of a date-time value.
double UnixSeconds(double dateTime)
{
    // Divided as a double so that the milliseconds survive: 1500 ms gives 1.5.
    return static_cast<double>(FromDateTimeValue(dateTime).toMSecsSinceEpoch()) / 1000.0;
}

QString RestrictionText(const TickResult &r)
{
    // The cut-off wins when both flags are set. The text is for readers of the JSON;
    // ParseStatusJson takes the two flags and ignores it.
    return r.CutOff ? QStringLiteral("CUT OFF") : r.Throttled ? QStringLiteral("THROTTLED") : QStringLiteral("none");
}

// Numbers of the exposition in the C format whatever the locale: shortest text that reads back
// to the same double.
void AppendNumber(QByteArray &out, double v)
{
    // The shortest form of a double needs at most 24 characters, so the buffer cannot run out.
    // to_chars writes no terminating zero, hence the length taken from the returned pointer.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

// Whole numbers get a path of their own, because a double would lose the last digits of a count
// above 2^53. The longest text is 20 characters, sign included.
void AppendNumber(QByteArray &out, std::int64_t v)
{
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr - buf);
}

QByteArray LabelValue(const QString &s)
{
    return PrometheusLabelValue(s);
}

// Collects the exposition in the order of the calls. Family writes the HELP and TYPE lines and
// sets the name that the following samples carry, so it has to come before them, and a family's
// samples must all be added before the next Family call: the format wants them in one group.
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
    // Labels are appended as they come, so the caller passes them complete with braces and quotes
    // and with their values already escaped.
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
    // The value passes through a double, which is exact for whole numbers up to 2^53. The running
    // counters use Family and Sample directly and so keep their own type.
    void Gauge(const char *name, const char *help, double value)
    {
        Family(name, "gauge", help);
        Sample(value);
    }
    template <typename V>
    void Optional(const char *name, const char *help, const std::optional<V> &v)
    {
        Family(name, "gauge", help);
        // The family is described even when there is no value; leaving out the sample lets a
        // scraper tell "not known" from 0.
        if (v) Sample(*v);
    }
    QByteArray Text() const { return out_; }

private:
    // Not a copy: it points at the caller's text, which must last until the family's last sample
    // is written.
    const char *name_ = "";
    QByteArray out_;
};

// Only for a monthly allowance. Names avoid "days" and "hours": the exposition's linter takes
// them for time units that should be seconds.
void AllowanceMetrics(Exposition &e, const AllowanceFigures &a)
{
    // Takes the count as an integer, so these figures skip the double that Gauge would make of
    // them.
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
    // The stored date-time value has to become Unix seconds first, so Optional, which writes the
    // value as it is, cannot be used.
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
    // In UTC, unlike the allowance's dates, which carry the local offset; the parser converts both
    // to its own local time.
    o["time"] = TickTime(r).toUTC().toString(Qt::ISODateWithMs);
    o["version"] = id.Version;
    o["device"] = id.Device;
    o["restriction"] = RestrictionText(r);
    // QJsonObject sorts its keys, so the table's order does not show in the text. It matters to
    // the reader, which looks the fields up by name in table order.
    for (const JsonField<TickResult> &f : Fields()) o[QLatin1String(f.Name)] = f.Get(r);
    o["plan"] = PlanText(r);
    o["capture_dropped_frames"] = static_cast<qint64>(r.CaptureDroppedFrames);
    o["capture_problem"] = r.CaptureProblem.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.CaptureProblem);
    // Without a LAN capture the key is left out, not set to null, and the parser then leaves its
    // LanCapture empty.
    if (r.LanCapture) {
        o["lan_capture"] = QJsonObject{
            {"device", r.LanCapture->Device},
            {"dropped_frames", static_cast<qint64>(r.LanCapture->DroppedFrames)},
            {"problem", r.LanCapture->Problem.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(r.LanCapture->Problem)}};
    }
    // Hangs on the same condition as the plan text above, so the two always agree; ParseStatusJson
    // refuses one without the other.
    if (r.Allowance) {
        QJsonObject a;
        for (const JsonField<AllowanceFigures> &f : AllowanceFields()) a[QLatin1String(f.Name)] = f.Get(*r.Allowance);
        o["allowance"] = a;
    }
    // What the program goes on with but should be told: null / [] while all is well.
    const QString history = Notices::Instance().HistoryProblem();
    // These last two keys come from the program-wide Notices and not from the tick, so the same
    // tick can give different texts at different times. ParseStatusJson does not read them.
    o["history_problem"] = history.isEmpty() ? QJsonValue() : QJsonValue(history);
    o["settings_problems"] = QJsonArray::fromStringList(Notices::Instance().SettingsProblems());
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray PrometheusLabelValue(const QString &s)
{
    QByteArray out;
    // Going byte by byte is sound in UTF-8: all bytes of a multi-byte character have the top bit
    // set and cannot be taken for a backslash, a quote or a line feed. A name such as a"b comes
    // out as a\"b.
    for (const char c : s.toUtf8()) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

QByteArray MetricsText(const TickResult &r, const ServiceIdentity &id)
{
    Exposition e;
    e.Family("tarnwick_downloaded_bytes_total", "counter", "Bytes counted as download since the counters were last reset.");
    e.Sample(r.Totals.TotalDown);
    e.Family("tarnwick_uploaded_bytes_total", "counter", "Bytes counted as upload since the counters were last reset.");
    e.Sample(r.Totals.TotalUp);
    e.Family("tarnwick_received_packets_total", "counter", "Packets counted as download since the counters were last reset.");
    e.Sample(r.Totals.PacketsReceived);
    e.Family("tarnwick_sent_packets_total", "counter", "Packets counted as upload since the counters were last reset.");
    e.Sample(r.Totals.PacketsSent);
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
    // The same call that the JSON's two limit fields make, so a headroom without a sample here is
    // null there.
    const LimitsShown limits = ShowLimits(r);
    e.Optional("tarnwick_throttle_headroom_bytes", "Bytes left before throttling; no sample while throttled.",
               limits.BytesToThrottle);
    e.Optional("tarnwick_cut_off_headroom_bytes", "Bytes left before the cut-off; no sample while cut off.",
               limits.BytesToCutOff);
    e.Optional("tarnwick_full_recovery_seconds", "Time until the whole allowance is back, ignoring downloads.",
               r.FullRecoverySeconds);
    e.Optional("tarnwick_time_to_throttle_seconds", "Time until throttling starts or ends at the current rates.",
               r.TimeToThrottleSeconds);
    e.Optional("tarnwick_time_to_cut_off_seconds", "Time until the cut-off starts or ends at the current rates.",
               r.TimeToCutOffSeconds);
    // One family per estimator: a sum or an average over them would mean nothing. The tick's own
    // byte and packet counts are left to rate() over the counters above, and the average packet
    // size to the ratio of two such rates: the reset commands clear the packet counters but not
    // the upload total, so no ratio taken here would be right after a reset.
    e.Gauge("tarnwick_download_speed_average_bytes_per_second", "Slowly smoothed download speed.", r.Rates.DownSpeedAvg);
    e.Gauge("tarnwick_download_speed_instant_bytes_per_second", "Quickly smoothed download speed.", r.Rates.DownSpeedInstant);
    e.Gauge("tarnwick_download_rate_estimate_bytes_per_second",
            "Smoothed download rate the times to throttle and cut-off are estimated from.", r.Rates.DownRateSmoothed);
    e.Gauge("tarnwick_upload_speed_average_bytes_per_second", "Slowly smoothed upload speed.", r.Rates.UpSpeedAvg);
    e.Gauge("tarnwick_upload_speed_instant_bytes_per_second", "Quickly smoothed upload speed.", r.Rates.UpSpeedInstant);
    e.Gauge("tarnwick_last_tick_timestamp_seconds", "Time of the last tick, seconds since the Unix epoch.",
            static_cast<double>(TickTime(r).toMSecsSinceEpoch()) / 1000.0);
    e.Family("tarnwick_build_info", "gauge", "Version of the program; always 1.");
    // The information is in the label; the constant 1 lets a query attach it to other series by
    // multiplication.
    e.Sample(1, "{version=\"" + LabelValue(id.Version) + "\"}");
    e.Family("tarnwick_capture_info", "gauge", "Device the figures are counted on; always 1.");
    e.Sample(1, "{device=\"" + LabelValue(id.Device) + "\"}");
    e.Family("tarnwick_capture_dropped_frames_total", "counter",
             "Frames the capture lost (its buffer was full, or the interface dropped them) since the start.");
    e.Sample(r.CaptureDroppedFrames);
    // The whole family is left out when there is no second capture, since a 0 would claim one that
    // loses nothing.
    if (r.LanCapture) {
        e.Family("tarnwick_lan_capture_dropped_frames_total", "counter",
                 "Frames the LAN side's capture (the one that tells the devices apart) lost since the start.");
        e.Sample(r.LanCapture->DroppedFrames, "{device=\"" + LabelValue(r.LanCapture->Device) + "\"}");
    }
    e.Family("tarnwick_plan_info", "gauge", "Kind of plan the figures are modelled on (bucket or allowance); always 1.");
    e.Sample(1, "{kind=\"" + LabelValue(PlanText(r)) + "\"}");
    // A bucket gets none of these families, whereas the bucket families above are written for
    // either kind of plan.
    if (r.Allowance) AllowanceMetrics(e, *r.Allowance);
    return e.Text();
}

namespace {

// Reads one object's fields; false with the reason when one is missing, not of its kind or out
// of its range.
template <typename S>
bool ReadFields(S &out, const QJsonObject &o, const std::vector<JsonField<S>> &fields, const char *prefix, QString &why)
{
    // Stops at the first field that fails and leaves the object filled up to there, so a caller
    // must not use it after false.
    for (const JsonField<S> &f : fields) {
        const QJsonValue v = o.value(QLatin1String(f.Name));
        const QString name = QString::fromLatin1(prefix) + QLatin1String(f.Name);
        // Tested before Set so that a number of the right kind but too large gets its own reason:
        // a level_percent of 101 is reported as out of range, while exactly 100 passes.
        if (v.isDouble() && (v.toDouble() < f.Limits.Min || v.toDouble() > f.Limits.Max)) {
            why = QStringLiteral("%1 is out of range (%2)").arg(name, QString::number(v.toDouble(), 'g', 12));
            return false;
        }
        if (!f.Set(out, v)) {
            // A key that is absent reads as undefined, which separates "missing" from a value of
            // the wrong kind, such as a text or a null where a number is due.
            why = v.isUndefined() ? QStringLiteral("%1 is missing").arg(name) : QStringLiteral("%1 is not a figure this program serves").arg(name);
            return false;
        }
    }
    return true;
}

} // namespace

// Fills a local status and returns it only when every check has passed, so the caller does not get
// a half-read one. The tables, plan, time and identity are demanded; the capture keys are
// optional.
std::optional<ServedStatus> ParseStatusJson(const QByteArray &json, QString *reason)
{
    QString why;
    auto fail = [&](const QString &text) -> std::optional<ServedStatus> {
        // The caller may pass no reason at all.
        if (reason) *reason = text;
        return std::nullopt;
    };
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return fail(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();
    ServedStatus s;
    if (!ReadFields(s.Figures, o, Fields(), "", why)) return fail(why);
    // The model lets the level fall below 0 only while the fill lies above a newly lowered limit.
    if (s.Figures.LevelPercent < 0 && s.Figures.FapBytes <= s.Figures.FapMax)
        return fail(QStringLiteral("level_percent is out of range (%1)").arg(s.Figures.LevelPercent));
    // A service from before monthly allowances sends no plan: a bucket.
    const QJsonValue plan = o.value("plan"), allowance = o.value("allowance");
    const QString bucketText = PlanKindText(PlanKind::Bucket), allowanceText = PlanKindText(PlanKind::MonthlyAllowance);
    // A bucket's status must not have the key at all: an allowance of null is refused too, since
    // only a missing key is undefined.
    if (plan.isUndefined() || plan.toString() == bucketText) {
        if (!allowance.isUndefined()) return fail(QStringLiteral("allowance figures for a bucket"));
    } else if (plan.toString() == allowanceText) {
        if (!allowance.isObject()) return fail(QStringLiteral("allowance is missing"));
        AllowanceFigures figures;
        // The prefix makes the reason name the nested key, as in "allowance.used_bytes is
        // missing".
        if (!ReadFields(figures, allowance.toObject(), AllowanceFields(), "allowance.", why)) return fail(why);
        s.Figures.Allowance = figures;
    } else {
        return fail(QStringLiteral("plan is unknown"));
    }
    const QJsonValue time = o.value("time"), version = o.value("version"), device = o.value("device");
    if (!time.isString() || !version.isString() || !device.isString()) return fail(QStringLiteral("time, version or device is missing"));
    s.Time = QDateTime::fromString(time.toString(), Qt::ISODateWithMs);
    if (!s.Time.isValid()) return fail(QStringLiteral("time is not a time"));
    // Now is no table field, so it is rebuilt from the time text, in local time like the other
    // date-time values of the model.
    s.Figures.Now = ToDateTimeValue(s.Time.toLocalTime());
    // Older services say nothing about the capture: nothing lost, no problem known.
    const QJsonValue dropped = o.value("capture_dropped_frames"), problem = o.value("capture_problem");
    // Lenient, unlike the tables: a negative count becomes 0, and so does one with a fraction,
    // because toInteger then returns its default.
    if (dropped.isDouble()) s.Figures.CaptureDroppedFrames = std::max<qint64>(0, dropped.toInteger());
    // Overlong texts are cut to 1000 characters and do not fail the status.
    if (problem.isString()) s.Figures.CaptureProblem = problem.toString().left(1000);
    const QJsonValue lan = o.value("lan_capture");
    if (lan.isObject()) {
        const QJsonObject l = lan.toObject();
        TickResult::LanCaptureFigures f;
        // Keys missing inside the object read as empty text or 0, so a partial object is still
        // accepted.
        f.Device = l.value("device").toString().left(1000);
        f.DroppedFrames = std::max<qint64>(0, l.value("dropped_frames").toInteger());
        f.Problem = l.value("problem").toString().left(1000);
        s.Figures.LanCapture = f;
    }
    s.Identity.Version = version.toString();
    s.Identity.Device = device.toString();
    return s;
}

} // namespace tarnwick
