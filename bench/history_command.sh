#!/bin/bash
# `tarnwick history` against the sqlite3 command-line program, side by side with hyperfine: two
# years of history written by the program's own history code (history_bench --write-history),
# the same query by day on the same file, 20 runs of each (after 3 warm-up runs), process start
# included; then the other forms of the command for reference, and the same command answered by
# the terminal program through Qt (tarnwick-monitor history).
#
#   bench/history_command.sh [BUILD]    (default: build; needs hyperfine and sqlite3)
set -euo pipefail
BUILD=${1:-build}
BIN="$BUILD/bin"
for tool in hyperfine sqlite3; do
    command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install $tool)" >&2; exit 2; }
done
ninja -C "$BUILD" tarnwick tarnwick-monitor history_bench >/dev/null
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
QT_QPA_PLATFORM=offscreen "$BIN/history_bench" --write-history "$WORK"
DB="$WORK/tarnwick-history.db"
FROM=2024-12-16 TO=2026-12-15
# The span's first and last minute as the history stores them (local minutes since 1970).
LO=$(( $(date -u -d "$FROM" +%s) / 60 )) HI=$(( $(date -u -d "$TO + 1 day" +%s) / 60 ))
SQL="SELECT t, down, up, bucket, fill, peak, max, throttle, throttled, cutoff, throttled_minutes, cutoff_minutes, offpeak_minutes, minutes, seconds FROM day WHERE t >= $LO AND t < $HI ORDER BY t"
run() { hyperfine -N --warmup 3 --runs 20 --style basic --export-json "$WORK/$1.json" "${@:2}" >/dev/null; }
median() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(" ".join("%.1f" % (x["median"]*1000) for x in r))' "$1"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run day "$BIN/tarnwick history --settings $WORK --by day --format csv --from $FROM --to $TO" \
        "sqlite3 -readonly -csv -header $DB '$SQL'"
read -r ours theirs <<<"$(median "$WORK/day.json")"
echo "by day, median of 20: tarnwick history $ours ms, sqlite3 $theirs ms, ratio $(python3 -c "print('%.2f' % ($ours/$theirs))")"
for form in "--by day" "--by month" "--by hour" "--by minute --format json"; do
    run form "$BIN/tarnwick history --settings $WORK $form" "$BIN/tarnwick-monitor history --settings $WORK $form"
    read -r plain layer <<<"$(median "$WORK/form.json")"
    echo "$form: tarnwick $plain ms, through Qt (tarnwick-monitor) $layer ms"
done
