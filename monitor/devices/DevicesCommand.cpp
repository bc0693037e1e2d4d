/*
 * Reports how much each device used from the usage history, or deletes one device's rows from it.
 * The command parses its options and hands the date texts on; these become minutes, both history
 * stores are opened on the same database path, the plan's counted bytes are worked out, and
 * everything is joined into a report that is rendered as JSON, CSV or a table. Failures travel as
 * a status (400 bad dates, 404 no database file, 503 unreadable history) with an error text, which
 * the command turns into its exit code. Spans run from a first minute to the minute to stop at.
 */
#include "monitor/devices/DevicesCommand.h"

#include "monitor/accounting/AllowanceMeter.h"
#include "monitor/core/Core.h"
#include "monitor/history/HistoryRecorder.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace tarnwick {

namespace {

const char *const kUsage =
    "usage: tarnwick devices [--settings DIR] [--from DATE] [--to DATE] [--format table|csv|json]\n"
    "       tarnwick devices [--settings DIR] --forget MAC\n"
    "  --settings DIR  the folder of tarnwick.ini and tarnwick-history.db (default: the program's)\n"
    "  --from DATE     first day or minute counted: YYYY-MM-DD or \"YYYY-MM-DD HH:MM\" (default: the first)\n"
    "  --to DATE       last day counted (a bare date includes the whole day), or the minute to stop at\n"
    "  --format FORMAT table (default, sizes in MB of 1048576 bytes), csv or json (bytes)\n"
    "  --forget MAC    removes every row of the device from the usage history\n";

void Out(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Returns `code` so that a caller can report and leave in one statement. The command uses 2 for
// bad arguments and 1 for work that could not be done.
int Fail(int code, const QString &text, bool usage = false)
{
    std::fprintf(stderr, "tarnwick devices: %s\n", text.toLocal8Bit().constData());
    if (usage) std::fputs(kUsage, stderr);
    return code;
}

// Two decimals, without a unit: 1572864 bytes give "1.50".
QString Mb(std::int64_t bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 2);
}

// Quotes a field only when it needs it: `Tom "TV", hall` becomes `"Tom ""TV"", hall"`. Inner
// quotes are doubled before the outer pair is added, otherwise the outer pair would be doubled
// too.
QString CsvField(const QString &s)
{
    if (!s.contains(QLatin1Char(',')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n'))) return s;
    QString q = s;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// `device` is false for the unattributed row, which then carries figures only and no identity
// fields.
QJsonObject RowJson(const DeviceReport &report, const DeviceReportRow &r, bool device)
{
    QJsonObject o;
    if (device) {
        // Null rather than an empty string for a device known by its address and for the shared
        // "other" record.
        o["mac"] = r.Mac.isEmpty() ? QJsonValue() : QJsonValue(r.Mac);
        o["name"] = r.Name;
        o["addresses"] = QJsonArray::fromStringList(r.Addresses);
    }
    // A double holds whole numbers exactly up to 2^53, so byte counts stay exact up to 8 PiB.
    o["downloaded_bytes"] = double(r.Down);
    o["uploaded_bytes"] = double(r.Up);
    o["counted_bytes"] = double(r.Counted);
    o["share"] = report.Share(r);
    return o;
}

} // namespace

// A fraction, not a percentage: 256 of 1024 counted bytes give 0.25. With nothing counted each
// share is 0, which avoids dividing by zero.
double DeviceReport::Share(const DeviceReportRow &r) const
{
    return TotalCounted > 0 ? double(r.Counted) / double(TotalCounted) : 0.0;
}

// Applies the plan to every history row of the span, once for the devices and once for the
// household. Both sides must be read with the same grain and the same switch from day to hour
// rows, or the devices' sums could not be set against the total.
PlanCounted CountAgainstAllowance(const AllowancePlan &plan, HistoryStore &totals, DeviceStore &store,
                                  std::optional<std::int64_t> from, std::optional<std::int64_t> to)
{
    PlanCounted out;
    const bool byDay = DeviceStore::ByDay(from, to);
    const HistoryGrain grain = byDay ? HistoryGrain::Day : HistoryGrain::Hour;
    // Stands both for "no end given" and, below, for "this table has no hour rows".
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    const std::int64_t lo = from ? PeriodStart(*from, grain) : std::numeric_limits<std::int64_t>::min();
    const std::int64_t hi = to ? *to : kNone;
    const std::vector<DeviceMinute> deviceHours = store.Rows(HistoryGrain::Hour, lo, hi);
    const std::optional<std::int64_t> first = from ? std::optional(lo) : std::nullopt; // the totals' store takes no bound
    const std::vector<HistoryRow> totalHours = totals.Query(first, to, HistoryGrain::Hour);
    // A span of whole days is read from the day rows up to the first midnight from which both
    // tables still hold every hour; a span of hours from the hour rows alone.
    std::int64_t hoursFrom = lo;
    if (byDay) {
        // The later of the two first midnights wins. If device hours begin on 10 March at 05:00
        // and household hours on 12 March at 00:00, days before 12 March come from day rows and
        // the rest from hour rows. This relies on the first row being the earliest. A table
        // without hour rows yields kNone, which leaves the whole span to the day rows.
        hoursFrom = std::max(deviceHours.empty() ? kNone : PeriodStart(deviceHours.front().Minute, HistoryGrain::Day),
                             totalHours.empty() ? kNone : PeriodStart(totalHours.front().Start, HistoryGrain::Day));
        // Keeps the day rows from being read past the requested end when the hour rows start later
        // or are absent.
        hoursFrom = std::min(hoursFrom, hi);
    }
    // `length` is the row's span in minutes, 60 or 1440, and must match the grain the row was read
    // with.
    const auto device = [&](const DeviceMinute &m, std::int32_t length) {
        out.Devices[m.Key] += AllowanceCountedBytes(plan, UsageMinute{m.Minute, m.Down, m.Up, length});
    };
    const auto total = [&](const HistoryRow &r, std::int32_t length) {
        out.Total += AllowanceCountedBytes(plan, UsageMinute{r.Start, r.Down, r.Up, length});
    };
    // Not entered for a span of hours, where hoursFrom is still lo.
    if (hoursFrom > lo) {
        for (const DeviceMinute &m : store.Rows(HistoryGrain::Day, lo, hoursFrom)) device(m, 1440);
        for (const HistoryRow &r : totals.Query(first, hoursFrom, HistoryGrain::Day)) total(r, 1440);
    }
    // The table whose hours reach further back has rows before hoursFrom; those days were already
    // added from day rows and would count twice.
    for (const DeviceMinute &m : deviceHours)
        if (m.Minute >= hoursFrom) device(m, 60);
    for (const HistoryRow &r : totalHours)
        if (r.Start >= hoursFrom) total(r, 60);
    return out;
}

// Minutes since 1970-01-01 00:00 by plain calendar arithmetic, with no time zone applied.
// "1970-01-02" gives 1440 as a start but 2880 as an end, so that the whole day is included;
// "1970-01-02 01:30" gives 1530 for both.
std::optional<std::int64_t> ParseDevicesDate(const QString &text, bool end)
{
    static const QRegularExpression form(QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})(?:[ T](\\d{2}):(\\d{2}))?$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The pattern checks digits only, so a date such as 2023-02-30 gets this far and is refused
    // here.
    if (!date.isValid()) return std::nullopt;
    std::int64_t minute = QDate(1970, 1, 1).daysTo(date) * 1440;
    if (m.captured(4).isEmpty()) return end ? minute + 1440 : minute;
    const int h = m.captured(4).toInt(), mi = m.captured(5).toInt();
    if (h > 23 || mi > 59) return std::nullopt;
    return minute + h * 60 + mi;
}

// Joins usage, counted bytes and names into rows. What the listed devices do not explain of the
// household's totals becomes the unattributed row, so the down and up columns add up to the
// totals.
DeviceReport MakeDeviceReport(const std::vector<DeviceUsage> &usage, std::int64_t totalDown, std::int64_t totalUp,
                              const PlanCounted &counted, const DeviceNames &names)
{
    DeviceReport report;
    report.TotalDown = totalDown;
    report.TotalUp = totalUp;
    report.TotalCounted = counted.Total;
    std::int64_t down = 0, up = 0, devicesCounted = 0;
    for (const DeviceUsage &u : usage) {
        // Adding these bytes to the sums would take them out of the remainder, and they would
        // vanish from the report.
        if (u.Key == QLatin1String("unattributed")) continue; // part of the rest below
        DeviceReportRow r;
        r.Key = u.Key;
        r.Down = u.Down;
        r.Up = u.Up;
        if (const auto c = counted.Devices.find(u.Key); c != counted.Devices.end()) r.Counted = c->second;
        down += u.Down;
        up += u.Up;
        devicesCounted += r.Counted;
        if (u.Key == QLatin1String("other")) {
            r.Name = QStringLiteral("other devices");
        } else {
            // A key that is no MAC is itself the device's address, so it is shown as the only
            // address and the MAC stays empty.
            if (CanonicalMac(u.Key)) r.Mac = u.Key;
            r.Addresses = r.Mac.isEmpty() ? QStringList{u.Key} : u.Addresses;
            r.Name = names.Name(u.Key, u.Addresses);
        }
        report.Devices.push_back(std::move(r));
    }
    // Largest counted figure first; devices with equal figures keep the order they had in `usage`.
    std::stable_sort(report.Devices.begin(), report.Devices.end(),
                     [](const DeviceReportRow &a, const DeviceReportRow &b) { return a.Counted > b.Counted; });
    report.Unattributed.Name = QStringLiteral("unattributed");
    // With 1000 bytes down for the household and devices at 700 and 200, 100 remain here.
    report.Unattributed.Down = totalDown - down;
    report.Unattributed.Up = totalUp - up;
    // An hour in the free hours' share is rounded per row: the devices' parts may come to a byte
    // more than the household's.
    report.Unattributed.Counted = std::max<std::int64_t>(0, counted.Total - devicesCounted);
    return report;
}

// An open bound is written as null. "to" is the minute to stop at, so a bare end date appears as
// the midnight after that day.
QByteArray DeviceReportJson(const DeviceReport &report)
{
    QJsonObject o;
    o["from"] = report.From ? QJsonValue(MinuteText(*report.From)) : QJsonValue();
    o["to"] = report.To ? QJsonValue(MinuteText(*report.To)) : QJsonValue();
    QJsonArray devices;
    for (const DeviceReportRow &r : report.Devices) devices.append(RowJson(report, r, true));
    o["devices"] = devices;
    o["unattributed"] = RowJson(report, report.Unattributed, false);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QString DeviceReportCsv(const DeviceReport &report)
{
    QString out = QStringLiteral("name,mac,addresses,downloaded_bytes,uploaded_bytes,counted_bytes,share\n");
    // Addresses share one field, separated by spaces. The MAC needs no quoting, since it is set
    // only from a key that parsed as a MAC.
    const auto line = [&](const DeviceReportRow &r) {
        out += QStringList{CsvField(r.Name), r.Mac, CsvField(r.Addresses.join(QLatin1Char(' '))), QString::number(r.Down),
                           QString::number(r.Up), QString::number(r.Counted),
                           QString::number(report.Share(r), 'f', 6)}
                   .join(QLatin1Char(','));
        out += QLatin1Char('\n');
    };
    for (const DeviceReportRow &r : report.Devices) line(r);
    line(report.Unattributed);
    return out;
}

// All cells are turned into text first, because a column's width is known only once every row has
// been seen.
QString DeviceReportTable(const DeviceReport &report)
{
    std::vector<QStringList> rows;
    rows.push_back({QStringLiteral("Name"), QStringLiteral("MAC"), QStringLiteral("Addresses"), QStringLiteral("Down MB"),
                    QStringLiteral("Up MB"), QStringLiteral("Counted MB"), QStringLiteral("Share")});
    const auto add = [&](const DeviceReportRow &r) {
        // Only the last address is shown, with the number of others: three addresses give the last
        // one and "(+2)".
        QString addresses = r.Addresses.isEmpty() ? QString() : r.Addresses.last();
        if (r.Addresses.size() > 1) addresses += QStringLiteral(" (+%1)").arg(r.Addresses.size() - 1);
        rows.push_back({r.Name, r.Mac.isEmpty() ? QStringLiteral("-") : r.Mac, addresses.isEmpty() ? QStringLiteral("-") : addresses,
                        Mb(r.Down), Mb(r.Up), Mb(r.Counted), QString::number(report.Share(r) * 100.0, 'f', 1) + QLatin1Char('%')});
    };
    for (const DeviceReportRow &r : report.Devices) add(r);
    add(report.Unattributed);
    // Sized by the header, so each row added above must have as many cells as the header.
    std::vector<int> widths(rows.front().size(), 0);
    for (const QStringList &r : rows)
        for (int i = 0; i < r.size(); ++i) widths[std::size_t(i)] = std::max<int>(widths[std::size_t(i)], int(r[i].size()));
    QString out;
    for (const QStringList &r : rows) {
        QString line;
        for (int i = 0; i < r.size(); ++i) {
            const int w = widths[std::size_t(i)];
            // Names and keys to the left, figures to the right.
            line += i < 3 ? r[i].leftJustified(w) : r[i].rightJustified(w);
            if (i + 1 < r.size()) line += QStringLiteral("  ");
        }
        out += line.trimmed().isEmpty() ? QString() : line + QLatin1Char('\n');
    }
    // The household's totals, hence including the unattributed row.
    out += QStringLiteral("Total: %1 MB down, %2 MB up, %3 MB counted\n").arg(Mb(report.TotalDown), Mb(report.TotalUp), Mb(report.TotalCounted));
    return out;
}

static QByteArray DevicesErrorJson(const QString &text)
{
    return QJsonDocument(QJsonObject{{"error", text}}).toJson(QJsonDocument::Compact);
}

// Each read is followed by a check of the store's Ok(), so that a failed read is refused instead
// of passing for a span without usage.
DevicesAnswer ReadDevicesReport(const QString &settingsFolder, const QString &databasePath,
                                std::optional<std::int64_t> from, std::optional<std::int64_t> to,
                                const AllowancePlan &plan, std::chrono::milliseconds reverseDns)
{
    DevicesAnswer a;
    const auto refuse = [&a](int status, const QString &text) {
        a.Status = status;
        a.Error = text;
        return a;
    };
    HistoryStore totals(databasePath, false);
    if (!totals.Ok()) return refuse(QFileInfo::exists(databasePath) ? 503 : 404, totals.Error());
    const bool byDay = DeviceStore::ByDay(from, to);
    const HistoryRow sum = SumRows(totals.Query(from, to, byDay ? HistoryGrain::Day : HistoryGrain::Hour));
    if (!totals.Ok()) return refuse(503, totals.Error());
    DeviceStore store(databasePath, false);
    if (!store.Ok()) return refuse(503, store.Error());
    const std::vector<DeviceUsage> usage = store.Usage(from, to);
    if (!store.Ok()) return refuse(503, store.Error());
    PlanCounted counted;
    if (plan.Kind == PlanKind::MonthlyAllowance) {
        counted = CountAgainstAllowance(plan, totals, store, from, to);
        if (!store.Ok()) return refuse(503, store.Error());
        if (!totals.Ok()) return refuse(503, totals.Error());
    } else {
        // Under any other plan the counted bytes are the downloaded ones; uploads are listed but
        // carry no weight in shares or sorting.
        for (const DeviceUsage &u : usage) counted.Devices[u.Key] += u.Down;
        counted.Total = sum.Down;
    }

    const DevicesSettings settings = ReadDevicesSettings(settingsFolder);
    QStringList keys;
    for (const DeviceUsage &u : usage) keys << u.Key;
    DeviceNames names(settings, keys);
    // Needs both the user's setting and a positive time limit, so a caller can pass zero to skip
    // the lookups.
    if (settings.ReverseDns && reverseDns.count() > 0) {
        // Only the devices that neither the user nor a lease has named.
        QStringList unnamed;
        for (const DeviceUsage &u : usage) {
            if (settings.Names.count(u.Key) || names.Leases().ByMac.count(u.Key)) continue;
            // A MAC cannot be looked up, so such a device goes in by its last address alone. A
            // device keyed by its address goes in by the key, and the duplicate its address list
            // may bring is removed below.
            if (!CanonicalMac(u.Key) && u.Key != QLatin1String("other") && u.Key != QLatin1String("unattributed")) unnamed << u.Key;
            if (!u.Addresses.isEmpty()) unnamed << u.Addresses.last();
        }
        unnamed.removeDuplicates();
        if (!unnamed.isEmpty()) names.SetReverse(ReverseNames(unnamed, reverseDns));
    }
    a.Report = MakeDeviceReport(usage, sum.Down, sum.Up, counted, names);
    a.Report.From = from;
    a.Report.To = to;
    return a;
}

// A null `from` or `to` means not given; an empty but non-null one is parsed and refused as a bad
// date. `commandLine` only changes how the error texts spell the options.
DevicesAnswer AnswerDevicesRequest(const QString &settingsFolder, const QString &dataFolder, const QString &from,
                                   const QString &to, std::chrono::milliseconds reverseDns, bool commandLine)
{
    DevicesAnswer a;
    const auto refuse = [&a](int status, const QString &text) {
        a.Status = status;
        a.Error = text;
        a.Body = DevicesErrorJson(text);
        return a;
    };
    const QString dash = commandLine ? QStringLiteral("--") : QString();
    std::optional<std::int64_t> fromMinute, toMinute;
    if (!from.isNull() && !(fromMinute = ParseDevicesDate(from, false)))
        return refuse(400, QStringLiteral("bad date \"%1\" for %2from (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")").arg(from, dash));
    if (!to.isNull() && !(toMinute = ParseDevicesDate(to, true)))
        return refuse(400, QStringLiteral("bad date \"%1\" for %2to (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")").arg(to, dash));
    // The end is exclusive, so equal minutes would be an empty span. The same bare date for both
    // passes, since the end is then 1440 minutes after the start.
    if (fromMinute && toMinute && *toMinute <= *fromMinute)
        return refuse(400, QStringLiteral("%1to must come after %1from").arg(dash));

    DevicesAnswer read =
        ReadDevicesReport(settingsFolder, HistoryDatabasePath(dataFolder), fromMinute, toMinute, LoadAllowancePlan(settingsFolder), reverseDns);
    if (read.Status != 200) return refuse(read.Status, read.Error);
    a.Report = std::move(read.Report);
    a.Body = DeviceReportJson(a.Report);
    return a;
}

// argv[1] is the subcommand itself, so options start at argv[2]. Each option but help takes the
// next argument as its value whatever it looks like, and a repeated option keeps its last value.
int RunDevicesCommand(int argc, char **argv)
{
    QStringList args;
    for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QString folder, from, to, forget, format = QStringLiteral("table");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        QString *target = a == QLatin1String("--settings") ? &folder
                          : a == QLatin1String("--from")   ? &from
                          : a == QLatin1String("--to")     ? &to
                          : a == QLatin1String("--format") ? &format
                          : a == QLatin1String("--forget") ? &forget
                                                           : nullptr;
        if (!target) return Fail(2, QStringLiteral("unknown argument \"%1\"").arg(a), true);
        if (i + 1 >= args.size()) return Fail(2, QStringLiteral("%1 needs a value").arg(a), true);
        *target = args[++i];
    }
    if (format != QLatin1String("table") && format != QLatin1String("csv") && format != QLatin1String("json"))
        return Fail(2, QStringLiteral("--format must be table, csv or json, not \"%1\"").arg(format));
    if (!folder.isNull() && !QDir(folder).exists())
        return Fail(2, QStringLiteral("settings folder \"%1\" does not exist").arg(folder));
    // Must precede the path lookup below: `folder` is not passed on, so this call is the only way
    // it reaches the rest of the command.
    if (!folder.isNull()) SetSettingsDirectory(QDir(folder).absolutePath());
    const QString path = HistoryDatabasePath();

    if (!forget.isNull()) {
        if (!from.isNull() || !to.isNull()) return Fail(2, QStringLiteral("--forget takes no --from or --to"));
        const auto key = DeviceKey::Parse(forget);
        // "other" is accepted and removes the shared record's rows.
        if (!key || key->Kind == DeviceKind::Unattributed)
            return Fail(2, QStringLiteral("\"%1\" is not a MAC address or a device's address").arg(forget));
        if (!QFileInfo::exists(path)) return Fail(1, QStringLiteral("%1 does not exist: no usage history has been recorded yet").arg(path));
        DeviceStore store(path, true);
        if (!store.Ok()) return Fail(1, store.Error());
        // The key's own text is used rather than what was typed, so "02-11-22-33-44-0A" finds rows
        // stored under "02:11:22:33:44:0a". Zero removed rows is still a success; only an empty
        // result is a failure.
        const auto removed = store.Forget(key->Text());
        if (!removed) return Fail(1, store.Error());
        Out(QStringLiteral("%1: %2 row(s) removed\n").arg(key->Text()).arg(*removed).toUtf8());
        return 0;
    }

    const DevicesAnswer answer = AnswerDevicesRequest(QString(), QString(), from, to, std::chrono::milliseconds(1500), true);
    if (answer.Status != 200) return Fail(answer.Status == 400 ? 2 : 1, answer.Error);
    const DeviceReport &report = answer.Report;
    // JSON reuses the body already rendered with the answer, plus a final newline; the other two
    // formats are rendered here from the report.
    if (format == QLatin1String("csv"))
        Out(DeviceReportCsv(report).toUtf8());
    else if (format == QLatin1String("json"))
        Out(answer.Body + '\n');
    else
        Out(DeviceReportTable(report).toUtf8());
    return 0;
}

} // namespace tarnwick
