/*
 * Answers the history subcommand: it parses the arguments, opens the SQLite history read-only and
 * prints the periods asked for as a table, CSV or JSON. RunHistoryCommand turns the words into a
 * Query, settles the data folder, has a HistoryFile return rows, and passes them to Table, Csv or
 * Json, which build the complete text before anything goes to stdout. Times throughout are whole
 * local minutes since 1970-01-01 00:00, and spans include their start but not their end.
 * HistoryFile's constructor decides whether the file can be used, and Rows can still fail
 * afterwards, so Ok has to be asked after each of them.
 */
#include "monitor/historycli/HistoryCli.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::cli {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// Wide enough for a hundred times the largest byte count, whose quotient must be exact.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;
constexpr int kApplicationId = 0x54524E48; // "TRNH", as the history layer marks its files
// The newest layout the history layer writes (HistoryStore.cpp): version 2 added the per-device
// tables, which this reader leaves alone; its own tables are unchanged since version 1.
constexpr int kSchemaVersion = 2;
constexpr const char *kHistoryFileName = "tarnwick-history.db";
// HistoryFile::Rows reads these by position, t as 0 through last as 16, so a column added or moved
// here shifts the indexes there.
constexpr const char *kColumns = "t, seconds, minutes, down, up, bucket, fill, peak, max, throttle, throttled, cutoff, "
                                 "offpeak, throttled_minutes, cutoff_minutes, offpeak_minutes, last";

// Goes to stdout for --help, and to stderr after an unknown argument or a missing value; a bad
// value gets only its one-line message.
const char *const kUsage =
    "usage: tarnwick history [--settings DIR] [--from DATE] [--to DATE] [--by minute|hour|day|month]\n"
    "                        [--format table|csv|json]\n"
    "  --settings DIR  the folder of tarnwick.ini and tarnwick-history.db (default: the program's)\n"
    "  --from DATE     first day or minute shown: YYYY-MM-DD or \"YYYY-MM-DD HH:MM\" (default: the first)\n"
    "  --to DATE       last day shown (a bare date includes the whole day), or the minute to stop at\n"
    "  --by GRAIN      one line per minute, hour, day (default) or month; minutes are kept 14 days\n"
    "  --format FORMAT table (default, sizes in MB of 1048576 bytes), csv or json (bytes)\n";

// --- calendar ------------------------------------------------------------------------------
// The proleptic Gregorian calendar as day numbers from 1970-01-01.

std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    // Division truncates toward zero, which would put minutes before 1970 into the following
    // period: -1 / 1440 is 0, and this step makes it day -1.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Counts whole 400-year eras, then years and days inside the era, with years that begin in March.
// For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
// 135080 - 719468 gives 0. The month must be 1 to 12.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February belong to the year before, so a leap day is the last day of its year
    // and moves no month after it.
    y -= m <= 2;
    // The -399 rounds negative years down, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * months since March + 2) / 5 is the number of days before that month: 0 for March, 31
    // for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era always has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t Year;
    unsigned Month, Day;
};

// The inverse of DaysFromCivil, through the same eras and March-based years.
Civil CivilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: for doe 146096 the quotient is 145999 / 365 = 399, where without it the result would be
    // year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months since March, from 0 to 11: doy 306 gives 1532 / 153 = 10, which is January.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year that DaysFromCivil took them from.
    return {y + (m <= 2), m, d};
}

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool LeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the array unchecked, so callers must have it within 1 to 12 already.
unsigned DaysInMonth(std::int64_t y, unsigned m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// Minute 0 is a midnight, so hours and days are plain multiples of 60 and 1440, floored so that
// this holds before 1970 too. Months differ in length and need the calendar.
std::int64_t PeriodStart(std::int64_t minute, Grain grain)
{
    switch (grain) {
    case Grain::Minute: return minute;
    case Grain::Hour: return FloorDiv(minute, 60) * 60;
    case Grain::Day: return FloorDiv(minute, kMinutesPerDay) * kMinutesPerDay;
    case Grain::Month: break;
    }
    const Civil c = CivilFromDays(FloorDiv(minute, kMinutesPerDay));
    return DaysFromCivil(c.Year, c.Month, 1) * kMinutesPerDay;
}

// Accepts any minute of the period, not only its first, because it goes back to the start before
// stepping on.
std::int64_t NextPeriodStart(std::int64_t minute, Grain grain)
{
    const std::int64_t start = PeriodStart(minute, grain);
    switch (grain) {
    case Grain::Minute: return start + 1;
    case Grain::Hour: return start + 60;
    case Grain::Day: return start + kMinutesPerDay;
    case Grain::Month: break;
    }
    const Civil c = CivilFromDays(FloorDiv(start, kMinutesPerDay));
    // December steps into January of the next year, as DaysFromCivil takes no month 13.
    return (c.Month == 12 ? DaysFromCivil(c.Year + 1, 1, 1) : DaysFromCivil(c.Year, c.Month + 1, 1)) * kMinutesPerDay;
}

const char *GrainName(Grain grain)
{
    switch (grain) {
    case Grain::Minute: return "minute";
    case Grain::Hour: return "hour";
    case Grain::Day: return "day";
    case Grain::Month: break;
    }
    return "month";
}

std::optional<Grain> ParseGrain(std::string_view word)
{
    std::string w(word);
    for (char &c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "minute") return Grain::Minute;
    if (w == "hour") return Grain::Hour;
    if (w == "day") return Grain::Day;
    if (w == "month") return Grain::Month;
    return std::nullopt;
}

// Cuts the "YYYY-MM-DD HH:MM" text to 10 characters for a day and 7 for a month, which relies on a
// four-digit year.
std::string PeriodText(std::int64_t start, Grain grain)
{
    const std::string text = MinuteText(start);
    switch (grain) {
    case Grain::Minute:
    case Grain::Hour: return text;
    case Grain::Day: return text.substr(0, 10);
    case Grain::Month: break;
    }
    return text.substr(0, 7);
}

// --- rows ----------------------------------------------------------------------------------

void AddAmounts(Row &into, const Row &more)
{
    into.Down += more.Down;
    into.Up += more.Up;
    into.Bucket += more.Bucket;
    into.ThrottledSeconds += more.ThrottledSeconds;
    into.CutOffSeconds += more.CutOffSeconds;
    into.OffPeakSeconds += more.OffPeakSeconds;
    into.Seconds += more.Seconds;
    // The peak of a sum is the highest of its parts, not their total.
    into.Peak = std::max(into.Peak, more.Peak);
    // Fill and limits are states, not amounts, so they come from the row with the later Last. On
    // equal Last the row added later wins.
    if (more.Last >= into.Last) {
        into.Fill = more.Fill;
        into.Max = more.Max;
        into.Throttle = more.Throttle;
        into.Last = more.Last;
    }
}

// Leaves into.Start alone: SumRows and the month grouping in HistoryFile::Rows set the start of
// the sum themselves.
void AccumulateRow(Row &into, const Row &more)
{
    AddAmounts(into, more);
    into.Minutes += more.Minutes;
    into.ThrottledMinutes += more.ThrottledMinutes;
    into.CutOffMinutes += more.CutOffMinutes;
    into.OffPeakMinutes += more.OffPeakMinutes;
}

Row SumRows(const std::vector<Row> &rows)
{
    Row total;
    if (rows.empty()) return total;
    total.Start = rows.front().Start;
    // Taken from the first row so that this row passes the >= test in AddAmounts and hands over
    // its fill and limits, even when Last is negative.
    total.Last = rows.front().Last;
    for (const Row &r : rows) AccumulateRow(total, r);
    return total;
}

// The first and last day that a month row really covers, both inclusive, when the query cuts the
// month; nothing for a whole month or another grain. With --from 2024-03-10 and no --to, March
// gives 2024-03-10 and 2024-03-31.
std::optional<std::pair<std::string, std::string>> PartialMonth(std::int64_t start, const Query &query)
{
    if (query.By != Grain::Month) return std::nullopt;
    const std::int64_t end = NextPeriodStart(start, Grain::Month);
    std::int64_t first = start, last = end; // days [first, last)
    // Rounded down to the day, because HistoryFile::Rows also reads the whole day that holds From.
    if (query.From) first = std::max(first, PeriodStart(*query.From, Grain::Day));
    // To is exclusive, so the minute before it decides the last day. A To of 2024-04-01 00:00
    // leaves March whole, while one at noon still covers its entire day, since day rows are not
    // split.
    if (query.To) last = std::min(last, NextPeriodStart(*query.To - 1, Grain::Day));
    if (first == start && last == end) return std::nullopt;
    // last is the first day not covered, so the day named is the one before it, but never earlier
    // than first.
    return std::make_pair(MinuteText(first).substr(0, 10), MinuteText(std::max(first, last - 1440)).substr(0, 10));
}

// --- paths ---------------------------------------------------------------------------------

std::string CurrentDirectory()
{
    std::vector<char> buffer(4096);
    // ERANGE means only that the buffer is too small, so it is doubled and tried again; other
    // errors give an empty string.
    while (!::getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
}

// A path without "." and ".." parts, doubled or trailing slashes (as the history layer names it).
std::string CleanPath(const std::string &path)
{
    // An empty path stays empty, unlike a path whose parts cancel out, which becomes "." below.
    if (path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        // The final part has no slash after it; ending it at size() moves at past the end and
        // stops the loop.
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the named part before it. Leading ones in a relative path have
            // nothing to remove and are kept, and above the root they are dropped: "/a/../../b"
            // becomes "/b", "../x" stays. This works on the text alone and follows no symbolic
            // links.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    if (out.empty()) out = ".";
    return out;
}

// A relative path is taken from the current directory, and an empty one stands for that directory
// itself.
std::string AbsolutePath(const std::string &path)
{
    if (!path.empty() && path.front() == '/') return CleanPath(path);
    const std::string cwd = CurrentDirectory();
    return CleanPath(path.empty() ? cwd : cwd + "/" + path);
}

// stat follows symbolic links, so a link to a folder counts as a folder.
bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Also false when stat fails for another reason, such as a parent folder that may not be searched.
bool Exists(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Callers append file names directly to the result. An empty folder turns into "/".
std::string WithSlash(const std::string &dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

// The data folder of a program started without --settings: beside the program file when that
// folder is the user's to write (or holds tarnwick.ini), else under $XDG_DATA_HOME, made when
// missing. The same rule as the rest of the program's.
std::string DefaultDataFolder()
{
    std::string exe(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    // readlink writes no terminating zero, so its return value sets the length; on failure the
    // path becomes empty.
    exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string program;
    const std::size_t slash = exe.rfind('/');
    // Keeps the trailing slash. The folder stays empty for a program directly in the root folder,
    // or when its text would be 255 characters or longer.
    if (slash != std::string::npos && slash >= 1 && slash + 1 < 255) program = exe.substr(0, slash + 1);

    bool installed = false;
    if (!program.empty()) {
        // Root passes the access test nearly everywhere, so for root a program under /usr/ counts
        // as installed by its path.
        installed = ::access(program.c_str(), W_OK) != 0 || (::geteuid() == 0 && program.rfind("/usr/", 0) == 0);
    }
    // An empty folder makes the history file's name relative, so it is then looked for in the
    // current directory.
    if (program.empty() || !installed || Exists(program + "tarnwick.ini")) return program;

    std::string base;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and HOME is used
    // instead.
    if (xdg && xdg[0] == '/') {
        base = WithSlash(xdg);
    } else {
        const char *homeVar = std::getenv("HOME");
        std::string home = homeVar ? homeVar : "";
        // An unset or empty HOME falls back to the root folder, so base is never relative to
        // nothing.
        if (home.empty()) home = "/";
        else if (home.front() != '/') home = CleanPath(home);
        base = WithSlash(home) + ".local/share/";
    }
    const std::string data = base + "tarnwick/";
    // When the folder cannot be made, the run goes on and reports the history file in it as not
    // existing.
    if (!IsDirectory(data)) {
        // Made owner-only, its parents as any folder is.
        const std::string parent = data.substr(0, data.size() - 1);
        const std::string above = parent.substr(0, parent.rfind('/'));
        std::string made;
        // Makes the missing ancestors from the top down, since mkdir creates one level at a time.
        // For /home/u/.local/share it tries /home, then /home/u and so on; the empty text before
        // the first slash is skipped.
        for (std::size_t at = 0; at <= above.size();) {
            std::size_t next = above.find('/', at);
            if (next == std::string::npos) next = above.size();
            made = above.substr(0, next);
            if (!made.empty() && !IsDirectory(made)) ::mkdir(made.c_str(), 0777);
            at = next + 1;
        }
        ::mkdir(data.c_str(), 0700);
    }
    return data;
}

// --- the history file ----------------------------------------------------------------------

std::string Trimmed(const std::string &s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// The file name as an SQLite URI: every byte but the unreserved ones and "/" percent-encoded.
std::string FileUri(const std::string &absolute)
{
    // Characters such as "?", "#" and "%" in a folder name would otherwise be read as URI syntax
    // and cut or change the path. A space, byte 0x20, becomes "%20".
    static const char hex[] = "0123456789ABCDEF";
    // The path must begin with "/", so that the host part between the second and third slash is
    // empty.
    std::string uri = "file://";
    for (unsigned char c : absolute) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// Owns one read-only connection to a history file. After a failure ok_ is false and error_ holds
// the whole message, ready to print. The destructor uses sqlite3_close_v2, which also accepts a
// connection that still has statements.
class HistoryFile {
public:
    // Opens the file and checks, in this order, that it can be read, that it carries the history's
    // mark, that its layout is not too new and that it is not empty. The first check that fails
    // sets the message and ends the construction with ok_ still false.
    explicit HistoryFile(const std::string &path) : path_(path)
    {
        // Tested first so that a history not yet begun gets its own message instead of SQLite's
        // general failure to open.
        if (!Exists(path)) {
            Fail("does not exist: no usage history has been recorded yet", std::string());
            return;
        }
        // Opened read-only, so that a history in a folder this user cannot write is still read;
        // with no index file beside it nobody is writing it, and it is read as unchanging.
        if (!Open("?mode=ro")) return;
        // SQLite reads little or nothing of a file on opening it, so this first query is what
        // shows whether the content is a database.
        auto count = Statement("SELECT count(*) FROM sqlite_master");
        bool read = count.Ok && count.Step();
        // A database in write-ahead mode needs its -shm file, which a reader cannot create in a
        // folder closed to it. With immutable=1 SQLite does without that file, but also without
        // locks and checks for changes, so this is tried only when no -shm exists.
        if (!read && !Exists(path + "-shm")) {
            if (!Open("?mode=ro&immutable=1")) return;
            // count may still hold a statement of the first connection. sqlite3_close_v2 keeps
            // that connection alive until this assignment finalizes the statement.
            count = Statement("SELECT count(*) FROM sqlite_master");
            read = count.Ok && count.Step();
        }
        if (!read) {
            if (count.Code == SQLITE_NOTADB || count.Code == SQLITE_CORRUPT)
                Fail("is damaged or not a database", count.Error);
            else
                Fail("cannot be read", count.Error);
            return;
        }
        // Has to be read before count is assigned again, because the assignment finalizes the
        // statement that holds this row.
        const int objects = count.Int(0);
        count = Statement("PRAGMA application_id");
        const int appId = count.Ok && count.Step() ? count.Int(0) : 0;
        count = Statement("PRAGMA user_version");
        const int version = count.Ok && count.Step() ? count.Int(0) : 0;
        count = Statement();
        if (objects > 0 && appId != kApplicationId) {
            Fail("is not a Tarnwick usage history", "it holds other tables");
            return;
        }
        // Only newer layouts are refused; version 1 and 2 files both pass.
        if (objects > 0 && version > kSchemaVersion) {
            Fail("was written by a newer Tarnwick", "version " + std::to_string(version));
            return;
        }
        if (objects == 0) {
            Fail("holds no usage history", std::string());
            return;
        }
        ok_ = true;
    }
    ~HistoryFile()
    {
        if (db_) sqlite3_close_v2(db_);
    }
    HistoryFile(const HistoryFile &) = delete;
    HistoryFile &operator=(const HistoryFile &) = delete;

    bool Ok() const { return ok_; }
    const std::string &Error() const { return error_; }

    // The periods of `grain` from `from` up to, not including, `to`; months summed from days.
    std::vector<Row> Rows(std::optional<std::int64_t> from, std::optional<std::int64_t> to, Grain grain)
    {
        std::vector<Row> rows;
        if (!ok_) return rows;
        // There is no month table to read: months are added up from day rows below.
        const Grain stored = grain == Grain::Month ? Grain::Day : grain;
        const char *table = stored == Grain::Minute ? "minute" : stored == Grain::Hour ? "hour" : "day";
        // From is rounded down to the start of its stored period, so --from 2024-03-10 14:30 by
        // day still includes 10 March. To is not rounded: a period that begins before it is
        // returned whole. An absent bound becomes the lowest or highest 64-bit value.
        const std::int64_t lo = from ? PeriodStart(*from, stored) : std::numeric_limits<std::int64_t>::min();
        const std::int64_t hi = to ? *to : std::numeric_limits<std::int64_t>::max();
        Stmt q = Statement(std::string("SELECT ") + kColumns + " FROM " + table + " WHERE t >= ? AND t < ? ORDER BY t");
        if (!q.Ok) {
            // As the history layer says it: its driver binds the bounds to a statement that
            // never came to be, and reports that rather than the statement's own failure.
            Fail("cannot be read", "Parameter count mismatch");
            return rows;
        }
        // Parameters are numbered from 1, while the result columns below are numbered from 0.
        sqlite3_bind_int64(q.Handle, 1, lo);
        sqlite3_bind_int64(q.Handle, 2, hi);
        bool first = true;
        while (true) {
            const int rc = sqlite3_step(q.Handle);
            if (rc != SQLITE_ROW) {
                // A failure on the first row is the query's; one later only ends the rows.
                if (rc != SQLITE_DONE && first) Fail("cannot be read", Message(rc, "Unable to fetch row"));
                break;
            }
            first = false;
            Row r;
            r.Start = sqlite3_column_int64(q.Handle, 0);
            r.Seconds = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 1));
            r.Minutes = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 2));
            r.Down = sqlite3_column_int64(q.Handle, 3);
            r.Up = sqlite3_column_int64(q.Handle, 4);
            r.Bucket = sqlite3_column_int64(q.Handle, 5);
            r.Fill = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 6));
            r.Peak = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 7));
            r.Max = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 8));
            r.Throttle = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 9));
            r.ThrottledSeconds = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 10));
            r.CutOffSeconds = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 11));
            r.OffPeakSeconds = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 12));
            r.ThrottledMinutes = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 13));
            r.CutOffMinutes = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 14));
            r.OffPeakMinutes = static_cast<std::int32_t>(sqlite3_column_int64(q.Handle, 15));
            r.Last = sqlite3_column_int64(q.Handle, 16);
            if (grain == Grain::Month) {
                const std::int64_t month = PeriodStart(r.Start, Grain::Month);
                // The rows arrive ordered by t, so the days of a month are adjacent and comparing
                // with the last row is enough to group them.
                if (rows.empty() || rows.back().Start != month) {
                    // The first day found becomes the month's row, with its start moved to the
                    // first of the month even if that day has no data. Later days are added to it.
                    r.Start = month;
                    rows.push_back(r);
                } else {
                    AccumulateRow(rows.back(), r);
                }
            } else {
                rows.push_back(r);
            }
        }
        return rows;
    }

private:
    // Owns one prepared statement and finalizes it when destroyed or assigned over. It can be
    // moved but not copied, so a handle is finalized once. Ok says that preparing succeeded and
    // must be checked before Step.
    struct Stmt {
        sqlite3_stmt *Handle = nullptr;
        bool Ok = false;
        int Code = 0;
        std::string Error;
        int Rc = 0;
        Stmt() = default;
        // Handle is already null from its initializer, so the assignment finds nothing to
        // finalize.
        Stmt(Stmt &&o) noexcept { *this = std::move(o); }
        Stmt &operator=(Stmt &&o) noexcept
        {
            if (this != &o) {
                if (Handle) sqlite3_finalize(Handle);
                // Emptying the source keeps its destructor from finalizing the handle that has
                // just moved here.
                Handle = std::exchange(o.Handle, nullptr);
                Ok = o.Ok;
                Code = o.Code;
                Error = std::move(o.Error);
            }
            return *this;
        }
        ~Stmt()
        {
            if (Handle) sqlite3_finalize(Handle);
        }
        // True when a row is ready. False means either the end of the rows or a failure; only a
        // failure sets Code and Error.
        bool Step()
        {
            Rc = sqlite3_step(Handle);
            if (Rc == SQLITE_ROW) return true;
            if (Rc != SQLITE_DONE) {
                Code = Rc;
                // The statement knows its own connection, so Stmt needs no pointer back to
                // HistoryFile.
                Error = std::string(sqlite3_errmsg(sqlite3_db_handle(Handle))) + " Unable to fetch row";
            }
            return false;
        }
        // Meaningful only after Step has returned true, and until the next Step.
        int Int(int column) const { return static_cast<int>(sqlite3_column_int64(Handle, column)); }
    };

    // SQLite's text for the last failure, followed by what was being done.
    std::string Message(int, const char *doing) const { return std::string(sqlite3_errmsg(db_)) + " " + doing; }

    // Without SQL it returns an empty Stmt whose Ok is false, which the constructor uses to
    // release its last query. A failed prepare also has Ok false, with Code and Error filled in.
    Stmt Statement(const std::string &sql = std::string())
    {
        Stmt s;
        if (sql.empty()) return s;
        const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s.Handle, nullptr);
        if (rc != SQLITE_OK) {
            s.Code = rc;
            s.Error = Message(rc, "Unable to execute statement");
            if (s.Handle) sqlite3_finalize(std::exchange(s.Handle, nullptr));
            return s;
        }
        s.Ok = true;
        return s;
    }

    // Can be called again with other URI options, as the constructor does; the former connection
    // is closed first. On failure it sets the error message itself, so callers only return.
    bool Open(const char *query)
    {
        if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
        const std::string uri = FileUri(AbsolutePath(path_)) + query;
        // SQLITE_OPEN_URI makes SQLite read the name as a URI and so obey its mode and immutable
        // options. SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so two threads must
        // not use it at once.
        const int rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            // SQLite usually hands back a connection even when opening fails. It carries the error
            // text, so the message is taken before the connection is closed.
            const std::string detail = db_ ? Message(rc, "Error opening database") : "Error opening database";
            if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
            Fail("cannot be opened", detail);
            return false;
        }
        // Waits up to 250 ms for a lock held by the program writing the history before giving up
        // as busy.
        sqlite3_busy_timeout(db_, 250);
        sqlite3_extended_result_codes(db_, 1);
        return true;
    }

    // Builds "path what (detail)" and leaves out the brackets when the detail is blank. The path
    // is made absolute so that the message shows which file was meant.
    void Fail(const std::string &what, const std::string &detail)
    {
        ok_ = false;
        error_ = AbsolutePath(path_) + " " + what;
        const std::string trimmed = Trimmed(detail);
        if (!trimmed.empty()) error_ += " (" + trimmed + ")";
    }

    std::string path_;
    sqlite3 *db_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// --- text ----------------------------------------------------------------------------------

std::string Number(std::int64_t v) { return std::to_string(v); }

// Pads up to the width and never cuts: a longer text is returned as it is. Widths are counted in
// bytes.
std::string LeftJustified(const std::string &s, std::size_t width)
{
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string RightJustified(const std::string &s, std::size_t width)
{
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// A JSON object of number and string members, keys in sorted order as the history layer's JSON
// writer puts them.
class JsonObject {
public:
    // The value must already be valid JSON, as it is written without quotes or changes; that is
    // how numbers and true get in.
    void Add(std::string key, std::string value) { members_.emplace_back(std::move(key), std::move(value)); }
    // Puts the text between quotes without escaping, so it must hold no quote, backslash or
    // control character. The callers here pass dates and times.
    void AddText(std::string key, const std::string &text) { Add(std::move(key), "\"" + text + "\""); }
    void Remove(const std::string &key)
    {
        members_.erase(std::remove_if(members_.begin(), members_.end(), [&](const auto &m) { return m.first == key; }),
                       members_.end());
    }
    void Write(std::string &out)
    {
        std::sort(members_.begin(), members_.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (i) out += ',';
            out += '"';
            out += members_[i].first;
            out += "\":";
            out += members_[i].second;
        }
        out += '}';
    }

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// Byte amounts go through JsonNumber, which writes large values as a double would hold them; the
// 32-bit fields are written as plain integers.
JsonObject RowObject(const Row &r, Grain grain)
{
    JsonObject o;
    o.AddText("start", PeriodText(r.Start, grain));
    o.Add("down", JsonNumber(r.Down));
    o.Add("up", JsonNumber(r.Up));
    o.Add("bucket", JsonNumber(r.Bucket));
    o.Add("fill", Number(r.Fill));
    o.Add("peak", Number(r.Peak));
    o.Add("max", Number(r.Max));
    o.Add("throttle", Number(r.Throttle));
    o.Add("throttled_seconds", Number(r.ThrottledSeconds));
    o.Add("cutoff_seconds", Number(r.CutOffSeconds));
    o.Add("throttled_minutes", Number(r.ThrottledMinutes));
    o.Add("cutoff_minutes", Number(r.CutOffMinutes));
    o.Add("offpeak_minutes", Number(r.OffPeakMinutes));
    o.Add("minutes", Number(r.Minutes));
    o.Add("seconds", Number(r.Seconds));
    return o;
}

void Out(const std::string &bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD,
// as the rest of the program shows arguments and file names that are not UTF-8.
std::string ValidUtf8(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The lead byte gives the length: 110xxxxx starts two bytes, 1110xxxx three, 11110xxx
        // four. Continuation bytes and other values get 0 and are replaced.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is refused here, before the loop below could
        // read past it.
        bool ok = len > 0 && i + len <= n;
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && len > 1) {
            static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // Refuses codes written with more bytes than they need, surrogates, and values above
            // U+10FFFF. The bytes C0 AF decode to 0x2F, which is below the 0x80 required of two
            // bytes.
            ok = cp >= least[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so the next byte is judged afresh and a valid character
            // after a broken one is kept. C0 AF therefore gives two replacement characters.
            ++i;
        }
    }
    return out;
}

// Returns the code it is given so that a caller can report and leave in one statement.
// RunHistoryCommand uses 2 for a bad command line and 1 for a history that cannot be read.
int Fail(int code, const std::string &text, bool usage = false)
{
    std::fprintf(stderr, "tarnwick history: %s\n", ValidUtf8(text).c_str());
    if (usage) std::fputs(kUsage, stderr);
    return code;
}

} // namespace

// Reads fixed positions instead of splitting at separators, so every field needs its full digits.
// Nothing is returned for a wrong form or an impossible date such as 2023-02-29.
std::optional<std::int64_t> ParseDate(std::string_view raw, bool endOfDay)
{
    const std::string text = Trimmed(std::string(raw));
    // YYYY-MM-DD, then optionally [ T]HH:MM and :SS
    auto digits = [&](std::size_t at, std::size_t n) {
        // -1 marks a field that runs past the end or holds a non-digit, so signs and spaces inside
        // a field are refused as well.
        if (at + n > text.size()) return -1;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // Once the length is one of these three, the separators below can be indexed without further
    // bounds checks.
    if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (text.size() > 10) {
        if (text[10] != ' ' && text[10] != 'T') return std::nullopt;
        hour = digits(11, 2);
        minute = digits(14, 2);
        if (hour < 0 || minute < 0 || text[13] != ':') return std::nullopt;
        if (text.size() == 19) {
            second = digits(17, 2);
            if (second < 0 || text[16] != ':') return std::nullopt;
        }
    }
    // The month range has to be tested before DaysInMonth, which indexes its table with the month.
    if (year < 1 || month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month))
        return std::nullopt;
    const std::int64_t start = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kMinutesPerDay;
    // As an end, a bare date means the following midnight: 2024-03-05 becomes 2024-03-06 00:00,
    // which takes in the whole day because the end is exclusive. A date with a time is not moved.
    if (text.size() == 10) return endOfDay ? start + kMinutesPerDay : start;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // Seconds are checked but then dropped: 14:30:59 gives the minute 14:30.
    return start + hour * 60 + minute;
}

std::string MinuteText(std::int64_t minute)
{
    const std::int64_t day = FloorDiv(minute, kMinutesPerDay);
    // Flooring the day keeps this within 0 to 1439 for minutes before 1970 too: minute -1 is day
    // -1 and 1439, shown as 1969-12-31 23:59.
    const std::int64_t ofDay = minute - day * kMinutesPerDay;
    const Civil c = CivilFromDays(day);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(c.Year), c.Month, c.Day,
                  static_cast<long long>(ofDay / 60), static_cast<long long>(ofDay % 60));
    return buffer;
}

std::string Megabytes(std::int64_t bytes)
{
    // Two decimals of the exact quotient of the byte count (as a double holds it) by 2^20, a half
    // rounded away from zero; a small negative amount keeps its sign ("-0.00").
    const double asDouble = static_cast<double>(bytes);
    const Int128 n = static_cast<Int128>(asDouble);
    const bool negative = n < 0;
    // Negated in 128 bits, since the lowest 64-bit value has no positive counterpart in 64 bits.
    const UInt128 a = static_cast<UInt128>(negative ? -n : n);
    const UInt128 hundredths = a * 100;
    UInt128 whole = hundredths >> 20;
    // The low 20 bits are the remainder; doubled and compared with 2^20 they show whether it is at
    // least a half. 5243 bytes give 524300, doubled 1048600, which rounds up to 0.01, while 5242
    // bytes give 1048400 and stay at 0.00.
    if (((hundredths & ((1u << 20) - 1)) << 1) >= (1u << 20)) ++whole;
    const auto units = static_cast<unsigned long long>(whole / 100);
    const auto cents = static_cast<unsigned>(whole % 100);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s%llu.%02u", negative ? "-" : "", units, cents);
    return buffer;
}

std::string JsonNumber(std::int64_t bytes)
{
    const double d = static_cast<double>(bytes);
    constexpr double kExact = 9007199254740992.0; // 2^53
    // Up to 2^53 a double holds every integer exactly, so the plain integer is already the right
    // text.
    if (d >= -kExact && d <= kExact) return std::to_string(static_cast<long long>(d));
    // The shortest digits that give the double back, written as decimals or with an exponent,
    // whichever is not longer.
    char sci[64];
    // Without a precision argument, to_chars gives the fewest digits that read back as the same
    // double.
    const auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const std::string text(sci, result.ptr);
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    const int exponent = std::atoi(text.c_str() + e + 1);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    std::string digits;
    for (char c : mantissa)
        if (c >= '0' && c <= '9') digits += c;
    // The number of digits before the decimal point: 1.5e+18 has the digits "15", an exponent of
    // 18 and a decpt of 19.
    const int decpt = exponent + 1;
    const int count = static_cast<int>(digits.size());
    const int bias = 4; // "e+" and two exponent digits
    // Decimals win when the zeros they add take no more room than the exponent.
    // 1234567890123456789 has 17 digits as a double and decpt 19, within 17 + 4, and becomes
    // 1234567890123456800; 10^18 has one digit, and 19 is more than 1 + 4, so it stays 1e+18.
    const bool decimal = decpt <= 0 ? 1 - decpt <= bias : decpt <= count ? true : decpt <= count + bias;
    std::string out = negative ? "-" : "";
    if (decimal) {
        if (decpt <= 0) {
            out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
        } else if (decpt >= count) {
            out += digits + std::string(static_cast<std::size_t>(decpt - count), '0');
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." + digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    char exp[16];
    // At least two exponent digits, which is the length that bias allows for.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return out + exp;
}

// Collects every cell first, because a column's width is known only after its longest text, the
// heading and the total included.
std::string Table(const std::vector<Row> &rows, const Query &query)
{
    const Grain grain = query.By;
    std::vector<std::string> notes;
    const std::vector<std::string> head = {GrainName(grain), "down MB", "up MB", "total MB", "bucket MB", "peak fill MB",
                                           "end fill MB", "throttled min", "cut-off min", "off-peak min"};
    // A label replaces the period text in the first column; an empty one keeps it.
    auto cells = [grain](const Row &r, const std::string &label) {
        return std::vector<std::string>{label.empty() ? PeriodText(r.Start, grain) : label,
                                        Megabytes(r.Down),
                                        Megabytes(r.Up),
                                        Megabytes(r.Down + r.Up),
                                        Megabytes(r.Bucket),
                                        Megabytes(r.Peak),
                                        Megabytes(r.Fill),
                                        Number(r.ThrottledMinutes),
                                        Number(r.CutOffMinutes),
                                        Number(r.OffPeakMinutes)};
    };
    std::vector<std::vector<std::string>> lines{head};
    lines.reserve(rows.size() + 2);
    for (const Row &r : rows) {
        const auto part = PartialMonth(r.Start, query);
        // A month cut by the query gets an asterisk, and its days are listed in a note below the
        // table, so that a partial sum is not taken for the whole month.
        if (part) notes.push_back(PeriodText(r.Start, grain) + "* only " + part->first + " to " + part->second);
        lines.push_back(cells(r, part ? PeriodText(r.Start, grain) + "*" : std::string()));
    }
    // Added even when there are no rows, so lines always ends with the total; the rule below
    // relies on that.
    lines.push_back(cells(SumRows(rows), "total"));

    std::vector<std::size_t> width(head.size(), 0);
    for (const auto &l : lines)
        for (std::size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
    std::string out;
    out.reserve(lines.size() * 128);
    auto put = [&](const std::vector<std::string> &l) {
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (i) out += "  ";
            out += i == 0 ? LeftJustified(l[i], width[i]) : RightJustified(l[i], width[i]);
        }
        out += '\n';
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 1) {
            std::size_t total = 0;
            for (std::size_t w : width) total += w;
            // As wide as a full line: the column widths plus two spaces for each gap, 18 for ten
            // columns.
            out += std::string(total + 2 * (width.size() - 1), '-') + '\n';
        }
        put(lines[i]);
    }
    for (const std::string &note : notes) out += note + '\n';
    return out;
}

std::string Csv(const std::vector<Row> &rows, const Query &query)
{
    const Grain grain = query.By;
    const bool months = grain == Grain::Month;
    std::string out = "start,down,up,bucket,fill,peak,max,throttle,throttled_seconds,cutoff_seconds,"
                      "throttled_minutes,cutoff_minutes,offpeak_minutes,minutes,seconds";
    out += months ? ",first_day,last_day\n" : "\n";
    out.reserve(out.size() + rows.size() * 96);
    for (const Row &r : rows) {
        // The order must match the heading above, since only the position ties a value to its
        // name.
        const std::int64_t fields[] = {r.Down, r.Up, r.Bucket, r.Fill, r.Peak, r.Max, r.Throttle,
                                       r.ThrottledSeconds, r.CutOffSeconds, r.ThrottledMinutes,
                                       r.CutOffMinutes, r.OffPeakMinutes, r.Minutes, r.Seconds};
        out += PeriodText(r.Start, grain);
        for (std::int64_t f : fields) {
            out += ',';
            out += Number(f);
        }
        if (months) {
            const auto part = PartialMonth(r.Start, query);
            // A whole month leaves both columns empty, so its line still has as many fields as the
            // heading.
            out += part ? "," + part->first + "," + part->second : std::string(",,");
        }
        out += '\n';
    }
    return out;
}

// Written by hand with the keys in sorted order (by, from, rows, to, total), matching the order
// JsonObject gives the inner objects.
std::string Json(const std::vector<Row> &rows, const Query &query)
{
    std::string out = "{\"by\":\"";
    out += GrainName(query.By);
    out += "\",\"from\":";
    out += query.From ? "\"" + MinuteText(*query.From) + "\"" : std::string("null");
    out += ",\"rows\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        JsonObject row = RowObject(rows[i], query.By);
        // These three keys appear only on months the query cuts; a whole month carries none of
        // them.
        if (const auto part = PartialMonth(rows[i].Start, query)) {
            row.Add("partial", "true");
            row.AddText("first_day", part->first);
            row.AddText("last_day", part->second);
        }
        row.Write(out);
    }
    out += "],\"to\":";
    // Shows the exclusive end, so --to 2024-03-05 appears as "2024-03-06 00:00".
    out += query.To ? "\"" + MinuteText(*query.To) + "\"" : std::string("null");
    out += ",\"total\":";
    JsonObject total = RowObject(SumRows(rows), query.By);
    // The sum spans all the rows, so the start of the first period is taken out of it.
    total.Remove("start");
    total.Write(out);
    out += '}';
    return out;
}

int RunHistoryCommand(int argc, char **argv)
{
    std::optional<std::string> folder, from, to;
    std::string by = "day", format = "table";
    // Begins after the program name and the subcommand word. When an option is repeated, its last
    // value counts.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::string value;
        if (a != "--settings" && a != "--from" && a != "--to" && a != "--by" && a != "--format")
            return Fail(2, "unknown argument \"" + a + "\"", true);
        if (i + 1 >= argc) return Fail(2, a + " needs a value", true);
        // The next word is taken as the value whatever it looks like, so --from --help fails as a
        // bad date and shows no help.
        value = argv[++i];
        if (a == "--settings") folder = value;
        else if (a == "--from") from = value;
        else if (a == "--to") to = value;
        else if (a == "--by") by = value;
        else format = value;
    }

    Query query;
    const auto grain = ParseGrain(by);
    if (!grain) return Fail(2, "--by must be minute, hour, day or month, not \"" + by + "\"");
    query.By = *grain;
    if (format != "table" && format != "csv" && format != "json")
        return Fail(2, "--format must be table, csv or json, not \"" + format + "\"");
    // The assignment inside the condition stores the parsed date and tests it in one step; an
    // absent option leaves the bound open.
    if (from && !(query.From = ParseDate(*from, false)))
        return Fail(2, "bad date \"" + *from + "\" for --from (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")");
    if (to && !(query.To = ParseDate(*to, true)))
        return Fail(2, "bad date \"" + *to + "\" for --to (use YYYY-MM-DD or \"YYYY-MM-DD HH:MM\")");
    // The same bare date for both passes, as To is then the following midnight; equal minutes
    // would be an empty span.
    if (query.From && query.To && *query.To <= *query.From) return Fail(2, "--to must come after --from");
    // An empty folder stands for the current directory, as it does in AbsolutePath.
    if (folder && !IsDirectory(folder->empty() ? std::string(".") : *folder))
        return Fail(2, "settings folder \"" + *folder + "\" does not exist");

    const std::string data = folder ? WithSlash(AbsolutePath(*folder)) : DefaultDataFolder();
    HistoryFile file(data + kHistoryFileName);
    if (!file.Ok()) return Fail(1, file.Error());
    const std::vector<Row> rows = file.Rows(query.From, query.To, query.By);
    // Asked again because a failed query also returns no rows, and would otherwise print as an
    // empty history with totals of zero.
    if (!file.Ok()) return Fail(1, file.Error());

    if (format == "csv")
        Out(Csv(rows, query));
    else if (format == "json")
        Out(Json(rows, query) + '\n');
    else
        Out(Table(rows, query));
    return 0;
}

} // namespace tarnwick::cli
