/*
 * Turns the arguments after "history" into a HistoryQuery, reads the matching rows from the
 * history store and prints them as a table, CSV or JSON. All arguments are checked before the
 * store is opened, so a bad one ends with status 2 without touching the database. Results go to
 * standard output and errors to standard error, which keeps redirected output free of messages.
 */
#include "monitor/app/HistoryCommand.h"

#include "monitor/core/Core.h"
#include "monitor/history/HistoryRecorder.h"
#include "monitor/history/HistoryReport.h"
#include "monitor/history/HistoryStore.h"

#include <QDir>
#include <QStringList>

#include <cstdio>

namespace tarnwick {

namespace {

const char *const kUsage =
    "usage: tarnwick history [--settings DIR] [--from DATE] [--to DATE] [--by minute|hour|day|month]\n"
    "                        [--format table|csv|json]\n"
    "  --settings DIR  the folder of tarnwick.ini and tarnwick-history.db (default: the program's)\n"
    "  --from DATE     first day or minute shown: YYYY-MM-DD or \"YYYY-MM-DD HH:MM\" (default: the first)\n"
    "  --to DATE       last day shown (a bare date includes the whole day), or the minute to stop at\n"
    "  --by GRAIN      one line per minute, hour, day (default) or month; minutes are kept 14 days\n"
    "  --format FORMAT table (default, sizes in MB of 1048576 bytes), csv or json (bytes)\n";

void Out(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// Hands the code back so that a caller can report and leave in one return statement; the usage
// text follows only when the caller asks for it.
int Fail(int code, const QString &text, bool usage = false)
{
    std::fprintf(stderr, "tarnwick history: %s\n", text.toLocal8Bit().constData());
    if (usage) std::fputs(kUsage, stderr);
    return code;
}

} // namespace

int RunHistoryCommand(int argc, char **argv)
{
    // No application object: the command needs neither an event loop nor plugins beyond the
    // SQL driver, and every millisecond of its start is the user's wait.
    QStringList args;
    // Starts at 2 because argv[0] is the program and argv[1] is the word "history".
    for (int i = 2; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    QString folder, from, to, by = QStringLiteral("day"), format = QStringLiteral("table");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Picks the variable the option fills, so one path below handles every value. The next
        // argument is taken whatever it looks like: in "--from --to", the text "--to" becomes the
        // value of --from. A repeated option overwrites the earlier value.
        QString *target = a == QLatin1String("--settings") ? &folder
                          : a == QLatin1String("--from")   ? &from
                          : a == QLatin1String("--to")     ? &to
                          : a == QLatin1String("--by")     ? &by
                          : a == QLatin1String("--format") ? &format
                                                           : nullptr;
        if (!target) return Fail(2, QStringLiteral("unknown argument \"%1\"").arg(a), true);
        if (i + 1 >= args.size()) return Fail(2, QStringLiteral("%1 needs a value").arg(a), true);
        *target = args[++i];
    }

    HistoryQuery query;
    const auto grain = ParseGrain(by);
    if (!grain) return Fail(2, QStringLiteral("--by must be minute, hour, day or month, not \"%1\"").arg(by));
    query.By = *grain;
    // Checked here because the output step at the end treats whatever is neither csv nor json as a
    // table.
    if (format != QLatin1String("table") && format != QLatin1String("csv") && format != QLatin1String("json"))
        return Fail(2, QStringLiteral("--format must be table, csv or json, not \"%1\"").arg(format));
    // A null string means the option was not given, and that end of the range stays unset.
    // Otherwise the condition itself stores the parsed date, and an empty result is the error.
    if (!from.isNull() && !(query.From = ParseHistoryDate(from, false)))
        return Fail(2, QStringLiteral("bad date \"%1\" for --from (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")").arg(from));
    if (!to.isNull() && !(query.To = ParseHistoryDate(to, true)))
        return Fail(2, QStringLiteral("bad date \"%1\" for --to (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")").arg(to));
    // Equal ends are refused as well as reversed ones.
    if (query.From && query.To && *query.To <= *query.From)
        return Fail(2, QStringLiteral("--to must come after --from"));
    if (!folder.isNull() && !QDir(folder).exists())
        return Fail(2, QStringLiteral("settings folder \"%1\" does not exist").arg(folder));

    // Must come before HistoryDatabasePath is called, or --settings would not affect which
    // database is opened.
    if (!folder.isNull()) SetSettingsDirectory(QDir(folder).absolutePath());
    HistoryStore store(HistoryDatabasePath(), false);
    if (!store.Ok()) return Fail(1, store.Error());
    const std::vector<HistoryRow> rows = store.Query(query.From, query.To, query.By);
    // Checked again because the query can fail after a good open; otherwise a failed read would be
    // printed as if it were the history.
    if (!store.Ok()) return Fail(1, store.Error());

    if (format == QLatin1String("csv"))
        Out(HistoryCsv(rows, query).toUtf8());
    else if (format == QLatin1String("json"))
        Out(HistoryJson(rows, query) + '\n');
    else
        Out(HistoryTable(rows, query).toUtf8());
    return 0;
}

} // namespace tarnwick
