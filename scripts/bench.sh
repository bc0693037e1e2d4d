#!/usr/bin/env bash
# Runs the capture benchmarks and prints every figure beside the one it is compared with, as a
# ratio measured in this same run: the machines are shared, so absolute times of different runs
# say little. Needs the project's packages (scripts/install-deps.sh); builds only the targets it
# runs. BUILD_DIR (default build) picks the build folder, TARNWICK_BENCH_PCAP the large capture
# file (default /tmp/tarnwick-bench-UID.pcap, written when missing), ROUNDS the whole-run rounds,
# TARNWICK_PROGRAM the program whose whole replay is timed (default: BUILD_DIR's bin/tarnwick).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD_DIR:-build}
FILE=${TARNWICK_BENCH_PCAP:-/tmp/tarnwick-bench-$(id -u).pcap}
ROUNDS=${ROUNDS:-7}
FRAMES=1000000
FILTER='ip and (dst net 192.168 or src net 192.168)'

if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$BUILD" capture_bench capture_tool tick_bench service_bench history_bench devices_bench >/dev/null
BIN=$BUILD/bin
# TARNWICK_PROGRAM times another build of the program (for example one made with other options).
TARNWICK=${TARNWICK_PROGRAM:-$BIN/tarnwick}
HAVE_TARNWICK=0
if [ -n "${TARNWICK_PROGRAM:-}" ] || ninja -C "$BUILD" tarnwick >/dev/null 2>&1; then HAVE_TARNWICK=1; fi

WORK=$(mktemp -d)
NETNS=""
cleanup() {
    rm -rf "$WORK"
    if [ -n "$NETNS" ]; then ip netns del "$NETNS" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ ! -f "$FILE" ]; then
    echo "writing $FILE ($FRAMES frames over 4 s of capture time)"
    "$BIN/capture_tool" write "$FILE" "$FRAMES" 4
fi
"$BIN/capture_tool" settings "$WORK"

# ---- In process: ns per frame, and whole-file replays (Google Benchmark, median of 9, the runs
# of the different benchmarks interleaved at random so that a busy spell of the machine does not
# fall on one of them alone) -----------------------------------------------------------------------
echo "running the in-process benchmarks..."
TARNWICK_BENCH_PCAP=$FILE "$BIN/capture_bench" \
    --benchmark_filter='BM_(PacketHandler|BatchedHandler|FixedOffsetHandler|TextAndListHandler|Replay)' \
    --benchmark_repetitions=9 --benchmark_min_time=0.1 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$WORK/inprocess.csv" 2>"$WORK/inprocess.err" ||
    { cat "$WORK/inprocess.err" >&2; echo "capture_bench failed" >&2; exit 1; }
# Per-device counting: the handler with a table of 256 devices against the handler without it.
echo "running the per-device benchmarks..."
"$BIN/devices_bench" --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$WORK/devices.csv" 2>"$WORK/devices.err" ||
    { cat "$WORK/devices.err" >&2; echo "devices_bench failed" >&2; exit 1; }

# Median of a benchmark in nanoseconds (processor time: steadier than the wall clock when other
# jobs share the machine, and the same for these single-threaded loops on an idle one).
median_ns() { # name [csv file]
    awk -F, -v want="\"$1_median\"" '
        $1 == want {
            f = ($5 == "\"ns\"" || $5 == "ns") ? 1 : ($5 ~ /us/) ? 1e3 : ($5 ~ /ms/) ? 1e6 : 1e9
            printf "%.6f", $4 * f; found = 1
        }
        END { if (!found) print "nan" }' "${2:-$WORK/inprocess.csv}"
}

# ---- Stop() on a live device whose capture loop is waiting -------------------------------------
# In a network namespace of our own, "lo" carries nothing at all; without the rights for that,
# the host's "lo" is used (or the measurement is skipped when capture is not allowed).
STOP_WHERE="lo of the host"
STOP_CMD=("$BIN/capture_bench")
if [ "$(id -u)" = 0 ] && ip netns add "tarnwick-bench-$$" 2>/dev/null; then
    NETNS="tarnwick-bench-$$"
    ip -n "$NETNS" link set lo up
    STOP_WHERE="lo of a network namespace of its own (idle)"
    STOP_CMD=(ip netns exec "$NETNS" "$BIN/capture_bench")
fi
echo "measuring Stop() on $STOP_WHERE..."
"${STOP_CMD[@]}" --benchmark_filter='BM_StopLiveCapture' --benchmark_repetitions=1 \
    --benchmark_format=csv >"$WORK/stop.csv" 2>"$WORK/stop.err" || true

# ---- Whole runs, process start included: best of ROUNDS, interleaved ---------------------------
WHOLE_NAME="tarnwick --headless --replay --fast"
WHOLE=("$TARNWICK" --headless --replay "$FILE" --fast --settings "$WORK")
if [ "$HAVE_TARNWICK" = 1 ] && "${WHOLE[@]}" >"$WORK/whole.out" 2>&1 && tail -n 1 "$WORK/whole.out" | grep -q '^{'; then
    :
else
    WHOLE_NAME="capture_tool replay-clock (stand-in: the headless mode did not run)"
    WHOLE=("$BIN/capture_tool" replay-clock "$FILE" 8)
fi
HAVE_TCPDUMP=0
command -v tcpdump >/dev/null && HAVE_TCPDUMP=1

declare -A BEST BESTCPU
time_run() { # name command...
    local name=$1; shift
    local wall cpu code
    read -r wall cpu code < <("$BIN/capture_tool" time "$@")
    if [ "$code" != 0 ]; then
        echo "$name failed (exit $code): $*" >&2
        exit 1
    fi
    if [ -z "${BEST[$name]:-}" ] || [ "$wall" -lt "${BEST[$name]}" ]; then BEST[$name]=$wall; fi
    if [ -z "${BESTCPU[$name]:-}" ] || [ "$cpu" -lt "${BESTCPU[$name]}" ]; then BESTCPU[$name]=$cpu; fi
}
echo "timing whole runs ($ROUNDS rounds)..."
cat "$FILE" >/dev/null # the file comes from the page cache for every contender
for ((r = 0; r < ROUNDS; r++)); do
    time_run empty "$BIN/capture_tool" loop-empty "$FILE"
    time_run whole "${WHOLE[@]}"
    time_run handler "$BIN/capture_tool" loop-handler "$FILE" 8
    if [ "$HAVE_TCPDUMP" = 1 ]; then time_run tcpdump tcpdump -r "$FILE" -w /dev/null "$FILTER"; fi
    if [ "$r" -lt 3 ]; then time_run text "$BIN/capture_tool" loop-text "$FILE" 8; fi
done

# ---- Report --------------------------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0 && a == a) printf "%.2f", a / b; else print "n/a" }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%8.1f ms", a / 1e6 }'; }
ns() { awk -v a="$1" 'BEGIN { printf "%8.1f ns", a }'; }
verdict() { # value op limit
    awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
        if (v == "n/a") { print "n/a"; exit }
        ok = (op == "<=") ? (v <= l) : (v >= l); print ok ? "met" : "MISSED" }'
}

H1=$(median_ns BM_PacketHandler/1); H8=$(median_ns BM_PacketHandler/8); H64=$(median_ns BM_PacketHandler/64)
T1=$(median_ns BM_TextAndListHandler/1); T8=$(median_ns BM_TextAndListHandler/8); T64=$(median_ns BM_TextAndListHandler/64)
RE=$(median_ns BM_ReplayEmptyLoop); RH=$(median_ns BM_ReplayPacketHandler); RT=$(median_ns BM_ReplayTextAndList)

echo
echo "Tarnwick capture benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
echo "file: $FILE ($(stat -c %s "$FILE") bytes); lists of 8 entries unless said, UseAll192 off"
echo
echo "Per frame, in process, frame by frame (processor time, median of 9 runs)"
echo "  PacketHandler,  1 entry per list   $(ns "$H1")"
echo "  PacketHandler,  8 entries          $(ns "$H8")"
echo "  PacketHandler, 64 entries          $(ns "$H64")   64 vs 1 entry: $(ratio "$H64" "$H1")x"
echo "  text and lists, 1 entry            $(ns "$T1")   vs handler: $(ratio "$T1" "$H1")x"
echo "  text and lists, 8 entries          $(ns "$T8")   vs handler: $(ratio "$T8" "$H8")x   target >= 5x: $(verdict "$(ratio "$T8" "$H8")" ">=" 5)"
echo "  text and lists, 64 entries         $(ns "$T64")   vs handler: $(ratio "$T64" "$H64")x"
echo
# The frame type read first: IPv4, IPv6 and VLAN-tagged frames against the handler that read
# bytes 26..33 of every frame and took the counter lock for each (same IPv4 frames, same lists).
# A live capture (and a fast replay) hands frames over in batches that take the lock once; a paced
# replay, frame by frame.
echo "Per frame by frame kind, against the fixed-offset IPv4 handler of one lock per frame"
echo "  (target: within 1.2x, for the live capture's batches)"
for n in 1 8 64; do
    F=$(median_ns "BM_FixedOffsetHandler/$n")
    echo "  fixed offset, IPv4, $(printf '%2s' $n) entries     $(ns "$F")"
    for kind in "IPv4:" "IPv6:Ipv6" "VLAN:Vlan"; do
        B=$(median_ns "BM_BatchedHandler${kind#*:}/$n")
        V=$(median_ns "BM_PacketHandler${kind#*:}/$n")
        printf "    live capture, %-4s            %s   %sx   %s\n" "${kind%%:*}" "$(ns "$B")" "$(ratio "$B" "$F")" \
            "$(verdict "$(ratio "$B" "$F")" "<=" 1.2)"
        printf "      frame by frame (paced)      %s   %sx\n" "$(ns "$V")" "$(ratio "$V" "$F")"
    done
done
echo
# Per-device counting: the same Ethernet frames between 256 LAN devices and the outside, the
# handler with each counted frame attributed into the table against the handler without it.
echo "Per-device counting, per frame (processor time, median of 15 interleaved runs; 256 devices)"
for order in "runs of 16 frames per device:" "every frame another device:Scattered"; do
    O=$(median_ns "BM_HandlerDevicesOff${order#*:}" "$WORK/devices.csv")
    D=$(median_ns "BM_HandlerDevices256${order#*:}" "$WORK/devices.csv")
    printf "  %-31s off %s   256 devices %s   %sx" "${order%%:*}" "$(ns "$O")" "$(ns "$D")" "$(ratio "$D" "$O")"
    if [ -z "${order#*:}" ]; then printf "   target <= 1.3x: %s" "$(verdict "$(ratio "$D" "$O")" "<=" 1.3)"; fi
    echo
done
echo
echo "Whole file, in process (processor time, median of 9 runs)"
echo "  empty pcap_loop                    $(ms "$RE")   1.00"
echo "  pcap_loop + PacketHandler          $(ms "$RH")   $(ratio "$RH" "$RE")"
echo "  pcap_loop + text and lists         $(ms "$RT")   $(ratio "$RT" "$RE")"
echo
echo "Whole runs, process start included (best of $ROUNDS; text and lists best of $(( ROUNDS < 3 ? ROUNDS : 3 )))"
echo "  wall clock, and processor time (user + system: the steadier figure on a busy machine)"
row() { # label name
    printf "  %-34s %s %6s   %s %6s\n" "$1" "$(ms "${BEST[$2]}")" "$(ratio "${BEST[$2]}" "${BEST[empty]}")" \
        "$(ms "${BESTCPU[$2]}")" "$(ratio "${BESTCPU[$2]}" "${BESTCPU[empty]}")"
}
row "empty pcap_loop" empty
row "pcap_loop + PacketHandler" handler
row "whole replay" whole
echo "    ($WHOLE_NAME)"
for kind in wall cpu; do
    if [ $kind = wall ]; then W=${BEST[whole]}; E=${BEST[empty]}; D=${BEST[tcpdump]:-}; else W=${BESTCPU[whole]}; E=${BESTCPU[empty]}; D=${BESTCPU[tcpdump]:-}; fi
    echo "    $kind: whole replay / empty loop $(ratio "$W" "$E")   target <= 1.5: $(verdict "$(ratio "$W" "$E")" "<=" 1.5)"
    if [ "$HAVE_TCPDUMP" = 1 ]; then
        echo "    $kind: whole replay / tcpdump    $(ratio "$W" "$D")   target <= 1.0: $(verdict "$(ratio "$W" "$D")" "<=" 1.0)"
    fi
done
if [ "$HAVE_TCPDUMP" = 1 ]; then
    row "tcpdump -r FILE -w /dev/null" tcpdump
    echo "    filter: '$FILTER'"
else
    echo "  tcpdump: not installed, skipped"
fi
row "pcap_loop + text and lists" text
echo
STOP_US=$(awk -F, '$1 ~ /BM_StopLiveCapture/ && $9 != "true" {
    f = ($5 ~ /us/) ? 1 : ($5 ~ /ms/) ? 1e3 : ($5 ~ /ns/) ? 1e-3 : 1e6; printf "%.1f", $3 * f }' "$WORK/stop.csv")
if [ -n "$STOP_US" ]; then
    echo "Stop() on a live capture waiting for frames: $STOP_US us on average over 20 stops"
    echo "  (breakloop, join and close; on $STOP_WHERE)"
else
    echo "Stop() on a live capture: not measured ($(grep -o 'cannot capture[^"]*' "$WORK/stop.csv" "$WORK/stop.err" | head -n 1 || echo "no capture rights"))"
fi

# The whole live path: the processor time per frame of a capture through the capture helper's
# pipe against the device opened in process, as the programs did before (target: within 1.3x).
echo
echo "Live capture on lo, processor time per frame (capture_tool live-cost; 200000 frames, best of 3)"
if ! "$BIN/capture_tool" live-cost 200000 3 2>&1 | sed 's/^/  /'; then
    echo "  not measured (no capture rights on lo)"
fi

# The once-a-second model: one tick against the floor of its three lock/unlock pairs.
echo
echo "One FAP tick (processor time; the floor is the tick's three lock/unlock pairs alone)"
"$BIN/tick_bench" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null | awk -F, '
    NR > 1 { gsub(/"/, "", $1); t[$1] = $4 }
    END {
        f = t["BM_LockFloor"]
        printf "  lock floor                          %7.1f ns\n", f
        printf "  quiet tick                          %7.1f ns   %5.2fx the floor\n", t["BM_FapTickQuiet"], t["BM_FapTickQuiet"] / f
        printf "  tick with traffic                   %7.1f ns   %5.2fx the floor\n", t["BM_FapTickTraffic"], t["BM_FapTickTraffic"] / f
        printf "  tick beside a counting capture      %7.1f ns   %5.2fx the floor\n", t["BM_FapTickBesideCapture/real_time"], t["BM_FapTickBesideCapture/real_time"] / f
        printf "  (a tick runs once a second: well under a millisecond)\n"
    }'

# The usage history: what a tick pays, one minute's write, the queries on two years of history.
echo
echo "Usage history (two years of use after retention; wall clock, with processor time beside)"
"$BIN/history_bench" --benchmark_filter='-(BM_DatabaseSize|BM_HistoryCommandAgainstSqlite3)' --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null | awk -F, '
    NR > 1 { gsub(/"/, "", $1); n = $1; sub(/\/.*/, "", n)
             f = ($5 ~ /ms/) ? 1 : ($5 ~ /us/) ? 1e-3 : 1e-6; real[n] = $3 * f; cpu[n] = $4 * f }
    END {
        printf "  tick hands its figures over         %9.4f ms   (processor %.5f ms)\n", real["BM_RecorderAddTick"], cpu["BM_RecorderAddTick"]
        printf "  one minute written (writer thread)  %9.3f ms   (processor %.3f ms)\n", real["BM_WriteMinute"], cpu["BM_WriteMinute"]
        split("BM_QueryDayByMinute BM_QueryMonthByHour BM_QueryTwoYearsByDay", q, " ")
        split("a day by minute|a month by hour|two years by day", label, "|")
        for (i = 1; i <= 3; i++)
            printf "  query %-29s %9.3f ms   (processor %.3f ms)   target < 20 ms: %s\n", label[i], real[q[i]], cpu[q[i]], real[q[i]] < 20 ? "met" : "MISSED"
        w = real["BM_HistoryWindowOpen"]
        printf "  history window opens on a month     %9.1f ms   (processor %.1f ms)   target < 200 ms: %s\n", w, cpu["BM_HistoryWindowOpen"], w < 200 ? "met" : "MISSED"
    }'
"$BIN/history_bench" --benchmark_filter=BM_DatabaseSize --benchmark_format=json 2>/dev/null |
    awk -F: '/"bytes_two_years"/ { gsub(/[ ,]/, "", $2); printf "  database after two years            %9.2f MB (%.2f MB a year; later years add only day rows)\n", $2 / 1048576, $2 / 2097152 }'
# The history command against sqlite3 on the same query (whole processes, medians of 20 runs each;
# its counters are its own, so it is run on its own: the CSV form wants the same columns in every row).
if [ "$HAVE_TARNWICK" = 1 ] && command -v sqlite3 >/dev/null; then
    "$BIN/history_bench" --benchmark_filter=BM_HistoryCommandAgainstSqlite3 --benchmark_format=json 2>/dev/null |
        awk -F: '/"(tarnwick_ms|sqlite3_ms|ratio|qt_path_ms)"/ { gsub(/[ ,"]/, ""); split($0, kv, ":"); v[kv[1]] = kv[2] }
            END { if ("ratio" in v) printf "  tarnwick history --by day (2 years) %9.1f ms   sqlite3 %.1f ms: %.2fx (target 2x: %s)\n", v["tarnwick_ms"], v["sqlite3_ms"], v["ratio"], v["ratio"] <= 2 ? "met" : "MISSED" }'
fi
# The settings writes of one acceptance: one replacement of the file, against one per key.
echo
if ninja -C "$BUILD" acceptance_bench >/dev/null 2>&1; then
    echo "Settings writes of one acceptance (wall clock: write, sync, rename)"
    "$BIN/acceptance_bench" --benchmark_format=csv 2>/dev/null | awk -F, '
        NR > 1 { gsub(/"/, "", $1); t[$1] = $3 }
        END {
            a = t["BM_Acceptance/8/real_time"]; b = t["BM_Acceptance/1000/real_time"]
            k = t["BM_KeyByKey/8/real_time"]; l = t["BM_KeyByKey/1000/iterations:1/real_time"]
            printf "  typical (8 + 8 addresses)           %7.1f ms   key by key %8.1f ms: %6.1fx faster (target < 20 ms)\n", a, k, k / a
            printf "  1000 LAN entries                    %7.1f ms   key by key %8.1f ms: %6.1fx faster (target < 100 ms)\n", b, l, l / b
        }'
else
    echo "Settings writes of one acceptance: not measured (acceptance_bench does not build)"
fi

# The household service: one answer of each kind beside the tick's cost of publishing, and the
# tick's lateness while 50 clients follow /events and 50 poll /status (target: none over 50 ms).
echo
echo "Household service over loopback (wall clock; a fresh connection per answer)"
"$BIN/service_bench" --benchmark_filter='BM_(Publish|StatusAnswer|MetricsAnswer)' --benchmark_format=csv \
    --benchmark_min_time=0.5 2>/dev/null | awk -F, '
    NR > 1 { gsub(/"/, "", $1); t[$1] = $3 }
    END {
        printf "  publish one tick (the tick pays)    %8.1f us\n", t["BM_Publish"] / 1000
        printf "  GET /status                         %8.1f us   %5.1fx a publish\n", t["BM_StatusAnswer/real_time"] / 1000, t["BM_StatusAnswer/real_time"] / t["BM_Publish"]
        printf "  GET /metrics                        %8.1f us   %5.1fx a publish\n", t["BM_MetricsAnswer/real_time"] / 1000, t["BM_MetricsAnswer/real_time"] / t["BM_Publish"]
    }'
"$BIN/service_bench" --benchmark_filter=BM_TickLatenessUnderLoad --benchmark_format=csv 2>/dev/null | awk -F, '
    NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i } next }
    {
        printf "  tick lateness with 50 streams and 50 pollers: max %.1f ms, median %.1f ms over 30 ticks\n", $col["late_max_ms"], $col["late_median_ms"]
        printf "    (target: none over 50 ms); %.0f polls of /status answered per second meanwhile\n", $col["polls_per_s"]
    }'

# The viewers of a service flooded with status events (the real programs; the desktop offscreen).
echo
echo "Viewers flooded on loopback (10 s a run)"
if ninja -C "$BUILD" viewer_bench >/dev/null 2>&1; then
    TARNWICK_VIEWER_BENCH_SECONDS=10 "$BIN/viewer_bench" --benchmark_format=csv 2>/dev/null | awk -F, '
        NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i } next }
        {
            gsub(/"/, "", $1)
            split($1, part, "/"); who = part[2] == "desktop:1" ? "desktop " : "terminal"
            pace = part[3] == "per_s:0" ? "as fast as read" : "10,000 a second"
            printf "  %s, %s: %6.0f events/s, resident %5.1f MiB (grew %4.1f MiB), SIGTERM ended it in %5.0f ms\n",
                who, pace, $col["events_per_s"], $col["rss_peak_MiB"], $col["rss_growth_MiB"], $col["stop_ms"]
        }'
else
    echo "  not measured (viewer_bench does not build)"
fi
