// `tarnwick history` in a program file that loads no Qt library: the usage history of the
// terminal as an aligned table, CSV or JSON, byte for byte what the history layer writes for the
// same query (monitor/history/HistoryReport), read from the same file with libsqlite3 alone.
// Only the standard library and libsqlite3 are used here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

// argv[1] is "history". Exit status 0, 1 when there is no history to read, 2 for a bad argument;
// the table, CSV or JSON goes to standard output, a problem to standard error.
int RunHistoryCommand(int argc, char **argv);

// The pieces below are those of the history layer, in the same terms (for tests).
enum class Grain { Minute, Hour, Day, Month };

struct Row {
    std::int64_t Start = 0;
    std::int64_t Down = 0;
    std::int64_t Up = 0;
    std::int64_t Bucket = 0;
    std::int32_t Fill = 0;
    std::int32_t Peak = 0;
    std::int32_t Max = 0;
    std::int32_t Throttle = 0;
    std::int32_t ThrottledSeconds = 0;
    std::int32_t CutOffSeconds = 0;
    std::int32_t OffPeakSeconds = 0;
    std::int32_t Seconds = 0;
    std::int32_t ThrottledMinutes = 0;
    std::int32_t CutOffMinutes = 0;
    std::int32_t OffPeakMinutes = 0;
    std::int32_t Minutes = 0;
    std::int64_t Last = 0;
};

struct Query {
    std::optional<std::int64_t> From;
    std::optional<std::int64_t> To;
    Grain By = Grain::Day;
};

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM[:SS]" as a local minute since 1970; a bare
// date with `endOfDay` is the start of the next day.
std::optional<std::int64_t> ParseDate(std::string_view text, bool endOfDay);
// "YYYY-MM-DD HH:MM" of a minute.
std::string MinuteText(std::int64_t minute);
// Bytes in MB of 1048576 bytes with two decimals, halves rounded away from zero.
std::string Megabytes(std::int64_t bytes);
// A count of bytes as a JSON number: the integer while a double holds it exactly, else the
// shorter of the decimal and the exponent form of its shortest digits.
std::string JsonNumber(std::int64_t bytes);

std::string Table(const std::vector<Row> &rows, const Query &query);
std::string Csv(const std::vector<Row> &rows, const Query &query);
std::string Json(const std::vector<Row> &rows, const Query &query);

} // namespace tarnwick::cli
