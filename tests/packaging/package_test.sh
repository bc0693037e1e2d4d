#!/usr/bin/env bash
# Builds the two .debs from a built tree, unpacks them into a scratch root as dpkg would install
# them, and checks them as a user meets them: lintian and the validators, the hardening, the
# capture helper (no Qt, refuses what it does not know), the installed program run headless on a
# replay and as the desktop program (it must find plans.ini and Tarnlaunch beside itself and keep
# the user's files in the XDG folders), --version and --help. The packages are left in
# DEB_DIR for the test of the maintainer scripts (install_test.sh).
#   package_test.sh BUILD_DIR [SANITIZED] [DEB_DIR]
set -uo pipefail

BUILD=$(cd "$1" && pwd)
if [ "${2:-0}" = 1 ]; then
    echo "SKIP: a sanitizer build is not packaged; the normal build's run of this test checks the package"
    exit 77
fi
export PATH="$PATH:/usr/sbin:/sbin"
DEB_DIR=${3:-}
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli getcap file readelf; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh --tests)"; exit 77; }
done

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    [ -n "${KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the package -------------------------------------------------------------------------
if ! cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkg" >"$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log"
    fail "cpack builds the package"
    exit 1
fi
DEB=$(ls "$WORK"/pkg/tarnwick_*.deb)
DESKTOP_DEB=$(ls "$WORK"/pkg/tarnwick-desktop_*.deb)
echo "packages: $(basename "$DEB") $(basename "$DESKTOP_DEB")"
if [ -n "$DEB_DIR" ]; then
    rm -rf "$DEB_DIR" && mkdir -p "$DEB_DIR" && cp "$DEB" "$DESKTOP_DEB" "$DEB_DIR"/
fi

# A gateway installs "tarnwick" alone: it must not pull in the windowing libraries.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "tarnwick Depends: $DEPENDS"
for dep in libpcap0.8 libcap2-bin adduser debconf libqt6sql6-sqlite; do
    check "tarnwick depends on $dep" grep -q "$dep" <<<"$DEPENDS"
done
for dep in libqt6widgets6 libqt6gui6 libqt6charts6; do
    check "tarnwick does not depend on $dep" bash -c '! grep -q "$1" <<<"$2"' _ "$dep" "$DEPENDS"
done
DESKTOP_DEPENDS=$(dpkg-deb -f "$DESKTOP_DEB" Depends)
echo "tarnwick-desktop Depends: $DESKTOP_DEPENDS"
check "tarnwick-desktop depends on this very tarnwick" \
    grep -qF "tarnwick (= $(dpkg-deb -f "$DEB" Version))" <<<"$DESKTOP_DEPENDS"
check "tarnwick-desktop depends on libqt6widgets6" grep -q libqt6widgets6 <<<"$DESKTOP_DEPENDS"
check "tarnwick-desktop takes over the files of the older single package" \
    grep -q 'tarnwick (<< ' <<<"$(dpkg-deb -f "$DESKTOP_DEB" Replaces) $(dpkg-deb -f "$DESKTOP_DEB" Breaks)"

# lintian, pedantic: nothing beyond information; a hardening tag of any level fails too.
for deb in "$DEB" "$DESKTOP_DEB"; do
    name=$(dpkg-deb -f "$deb" Package)
    lintian --pedantic --display-info --tag-display-limit 0 "$deb" >"$WORK/lintian.log" 2>&1
    sed "s/^/  lintian: /" "$WORK/lintian.log"
    check "lintian --pedantic: no error, warning or pedantic tag in $name" \
        bash -c "! grep -q '^[EWP]: ' '$WORK/lintian.log'"
    check "lintian: no hardening tag in $name" bash -c "! grep -q 'hardening' '$WORK/lintian.log'"
done

# --- unpacked as dpkg installs it ---------------------------------------------------------
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
dpkg-deb -x "$DESKTOP_DEB" "$ROOT"
PROG="$ROOT/usr/lib/tarnwick"

check "bin/tarnwick leads to the program folder" \
    test "$(readlink -f "$ROOT/usr/bin/tarnwick")" = "$(readlink -f "$PROG/tarnwick")"
for f in tarnwick tarnwick-monitor tarnwick-desktop Tarnlaunch tarnwick-capture; do check "$f is an executable in the program folder" test -x "$PROG/$f"; done
for f in tarnwick tarnwick-monitor tarnwick-capture; do check "$f is in the package tarnwick" grep -q "/usr/lib/tarnwick/$f\$" <<<"$(dpkg-deb -c "$DEB")"; done
for f in tarnwick-desktop Tarnlaunch; do
    check "$f is in the package tarnwick-desktop" grep -q "/usr/lib/tarnwick/$f\$" <<<"$(dpkg-deb -c "$DESKTOP_DEB")"
done
# The program that every user starts loads no windowing library; only the desktop program does.
check "tarnwick-monitor loads no windowing library" bash -c "! ldd '$PROG/tarnwick-monitor' | grep -q 'libQt6Widgets\|libQt6Gui\|libQt6Charts'"
# `tarnwick` itself (the history command, the hand-over to the others) loads no Qt library at all.
check "tarnwick loads no Qt library" bash -c "! ldd '$PROG/tarnwick' | grep -qi 'libQt'"
# The one file that may get capture rights links no Qt at all (Qt reads plugin paths from the
# environment), and is built hardened like the others.
NEEDED=$(readelf -d "$PROG/tarnwick-capture" | grep NEEDED)
echo "tarnwick-capture NEEDED: $(sed 's/.*\[\(.*\)\]/\1/' <<<"$NEEDED" | tr '\n' ' ')"
check "tarnwick-capture needs no Qt library" bash -c '! grep -qi qt <<<"$1"' _ "$NEEDED"
check "tarnwick-capture needs libpcap" grep -q 'libpcap' <<<"$NEEDED"
# The helper takes a device the capture library lists and its few options, nothing else.
for bad in "/etc/passwd" "no-such-device0" "lo; touch /tmp/x" "../lo" ""; do
    "$PROG/tarnwick-capture" "$bad" >/dev/null 2>"$WORK/err"; rc=$?
    check "tarnwick-capture refuses the device name '$bad' (exit 3 or 2) and says why" \
        test \( "$rc" -eq 3 -o "$rc" -eq 2 \) -a -s "$WORK/err"
done
for args in "lo --frobnicate" "--output /tmp/x lo" "lo lo" "--snaplen 0 lo"; do
    # shellcheck disable=SC2086
    "$PROG/tarnwick-capture" $args >/dev/null 2>"$WORK/err"; rc=$?
    check "tarnwick-capture refuses the arguments '$args' (exit 2) and says why" test "$rc" -eq 2 -a -s "$WORK/err"
done
"$PROG/tarnwick-capture" no-such-device0 >/dev/null 2>"$WORK/err"
check "a device that is not there is named as not a capture device" grep -q "not a capture device" "$WORK/err"

# (grep reads all of readelf's output: with -q it would end early, and readelf's broken pipe
# would fail the pipeline.)
hardened() {
    readelf -h "$1" | grep 'DYN (Position-Independent' >/dev/null && readelf -lW "$1" | grep GNU_RELRO >/dev/null \
        && readelf -dW "$1" | grep 'BIND_NOW\|FLAGS_1.*NOW' >/dev/null
}
protected() { readelf --dyn-syms -W "$1" | grep '__stack_chk_fail' >/dev/null; }
fortified() { readelf --dyn-syms -W "$1" | grep '_chk@' >/dev/null; }
for f in tarnwick tarnwick-monitor tarnwick-desktop tarnwick-capture Tarnlaunch; do
    check "$f is hardened (PIE, RELRO, BIND_NOW)" hardened "$PROG/$f"
    check "$f has the stack protector" protected "$PROG/$f"
done
check "the programs use the fortified functions" fortified "$PROG/tarnwick"
check "plans.ini is beside the program" test -f "$PROG/plans.ini"
check "desktop entry is valid" desktop-file-validate "$ROOT/usr/share/applications/io.github.kelvara.tarnwick.desktop"
check "desktop entry is in Network and Monitor" \
    grep -qx 'Categories=Network;Monitor;' "$ROOT/usr/share/applications/io.github.kelvara.tarnwick.desktop"
check "AppStream data is valid" appstreamcli validate --no-net "$ROOT/usr/share/metainfo/io.github.kelvara.tarnwick.metainfo.xml"
check "scalable icon" test -s "$ROOT/usr/share/icons/hicolor/scalable/apps/io.github.kelvara.tarnwick.svg"
for size in 16 22 24 32 48 64 128 256; do
    png="$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/io.github.kelvara.tarnwick.png"
    check "icon ${size}x${size}" grep -q "PNG image data, $size x $size," <<<"$(file "$png")"
done
for page in tarnwick Tarnlaunch; do
    man="$ROOT/usr/share/man/man1/$page.1.gz"
    check "manual page of $page" bash -c "gzip -dc '$man' | grep -q '^\.TH $(tr a-z A-Z <<<"$page") 1'"
done
for opt in --settings --replay --fast --headless --ticks --listen --device --source --alert-command --verbose --version --help \
           history TARNWICK_UPDATE_HOST TARNWICK_PUBLIC_IP_HOST XDG_CONFIG_HOME "EXIT STATUS" FILES; do
    check "tarnwick(1) covers $opt" bash -c "gzip -dc '$ROOT/usr/share/man/man1/tarnwick.1.gz' | sed 's/\\\\-/-/g' | grep -q -- '$opt'"
done

# --- the installed program, run by a user who cannot write the program folder -------------
# As root, the runs below are made as "nobody", whom the root-owned program folder refuses; as
# any other user, the unpacked folder is made read-only.
RUNAS=()
USER_HOME="$WORK/home"
mkdir -p "$USER_HOME" "$WORK/runtime"
if [ "$(id -u)" -eq 0 ]; then
    RUNAS=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
    chown -R 65534:65534 "$USER_HOME" "$WORK/runtime"
else
    chmod a-w "$PROG"
fi
chmod 700 "$WORK/runtime"
# The web services' hosts point at a closed loopback port: nothing leaves the machine.
RUNENV=(env -i PATH=/usr/bin:/bin HOME="$USER_HOME" XDG_CONFIG_HOME="$USER_HOME/cfg" XDG_DATA_HOME="$USER_HOME/data"
        XDG_RUNTIME_DIR="$WORK/runtime" QT_QPA_PLATFORM=offscreen TARNWICK_UPDATE_HOST=127.0.0.1:9
        TARNWICK_PUBLIC_IP_HOST=127.0.0.1:9 "${RUNAS[@]}")
run() { "${RUNENV[@]}" "$@"; }

for face in "" "--headless"; do
    out=$(run "$ROOT/usr/bin/tarnwick" $face --version 2>"$WORK/err"); rc=$?
    check "tarnwick $face --version prints the version on stdout and exits 0" \
        test "$rc" -eq 0 -a "$out" = "tarnwick $(dpkg-deb -f "$DEB" Version)" -a ! -s "$WORK/err"
    out=$(run "$ROOT/usr/bin/tarnwick" $face --help 2>"$WORK/err"); rc=$?
    check "tarnwick $face --help prints the usage on stdout and exits 0" \
        test "$rc" -eq 0 -a -n "$out" -a ! -s "$WORK/err"
    run "$ROOT/usr/bin/tarnwick" $face --no-such-option >/dev/null 2>&1; rc=$?
    check "tarnwick $face with a wrong option exits 2" test "$rc" -eq 2
done

# A gateway's install (the package tarnwick alone) runs headless and says where the desktop is.
GATEWAY="$WORK/gateway"
dpkg-deb -x "$DEB" "$GATEWAY"
run "$GATEWAY/usr/bin/tarnwick" --headless --version >/dev/null 2>&1
check "tarnwick alone runs headless" test "$?" -eq 0
run "$GATEWAY/usr/bin/tarnwick" >/dev/null 2>"$WORK/err"; rc=$?
check "tarnwick alone, asked for the desktop, names the package tarnwick-desktop" \
    test "$rc" -eq 1 -a -n "$(grep 'package tarnwick-desktop' "$WORK/err")"

# A capture of three 60000-byte frames from 10.1.1.1 to 192.168.1.2, one second apart.
u32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 24 & 255)))"; }
{
    printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00'; u32 0; u32 0; u32 65535; u32 1
    for t in 0 1 2; do
        u32 $((1700000000 + t)); u32 0; u32 34; u32 60000
        printf '\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00'
        printf '\x45\x00\x05\xdc\x00\x00\x00\x00\x40\x11\x00\x00\x0a\x01\x01\x01\xc0\xa8\x01\x02'
    done
} >"$WORK/three.pcap"
chmod 644 "$WORK/three.pcap"

out=$(run "$ROOT/usr/bin/tarnwick" --headless --replay "$WORK/three.pcap" --fast 2>"$WORK/err"); rc=$?
check "headless replay from the installed program exits 0" test "$rc" -eq 0
check "headless replay counted the three frames" grep -q '"downloaded_bytes_total":180000' <<<"$out"
# A replay never saves the level; it names the settings file it read, which is the user's.
check "settings read from \$XDG_CONFIG_HOME/tarnwick" grep -qF "reads $USER_HOME/cfg/tarnwick/tarnwick.ini" "$WORK/err"
check "nothing written into the program folder" test ! -e "$PROG/tarnwick.ini"
[ "$rc" -eq 0 ] || { echo "$out"; cat "$WORK/err"; }

# The desktop program: accepted at once from its settings, it registers auto-start (an installed
# copy, known by the package's marker in a folder its user cannot write: the entry runs the
# installed Tarnlaunch, and no copy is made) and writes the plan chosen from plans.ini; SIGTERM
# saves the level.
cat >"$USER_HOME/cfg/tarnwick/tarnwick.ini" <<'INI'
[System]
ShowOptions=0
lastshut=46000.5
fapbytes=0
adapter=0
use192=1
plan=2
[Ping]
url=127.0.0.1
INI
echo "-1" >"$USER_HOME/cfg/tarnwick/remindin.dat"
[ "$(id -u)" -eq 0 ] && chown -R 65534:65534 "$USER_HOME"
# Started directly (not through a function, whose subshell would take the signal): env and
# setpriv exec the program, so $! is the program.
"${RUNENV[@]}" "$ROOT/usr/bin/tarnwick" --replay "$WORK/three.pcap" >"$WORK/desktop.out" 2>&1 &
pid=$!
PIDS+=("$pid")
for _ in $(seq 300); do
    [ -f "$USER_HOME/cfg/autostart/Tarnlaunch.desktop" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"; rc=$?
PIDS=()
echo "desktop program ended with $rc"
check "desktop program ends 0 on SIGTERM" test "$rc" -eq 0
check "the start at logon runs the installed Tarnlaunch" \
    grep -qxF "TryExec=$(readlink -f "$PROG/Tarnlaunch")" "$USER_HOME/cfg/autostart/Tarnlaunch.desktop"
check "no copy of Tarnlaunch in the user's folder" test ! -e "$USER_HOME/cfg/tarnwick/Tarnlaunch"
check "auto-start records the installed program's path" \
    grep -qF "\"path\"=\"$(readlink -f "$PROG/tarnwick")\"" "$USER_HOME/cfg/tarnwick/registry.reg"
check "plans.ini found beside the program (plan 2 kept)" grep -qx 'plan=2' "$USER_HOME/cfg/tarnwick/tarnwick.ini"
check "a replay leaves the saved level alone" grep -qx 'lastshut=46000.5' "$USER_HOME/cfg/tarnwick/tarnwick.ini"
cat "$WORK/desktop.out"

# A portable copy (a folder its user can write) keeps its files beside itself.
PORTABLE="$WORK/portable"
cp -a "$PROG" "$PORTABLE"
chmod u+w "$PORTABLE"
[ "$(id -u)" -eq 0 ] && chown -R 65534:65534 "$PORTABLE"
run "$PORTABLE/tarnwick" --headless --replay "$WORK/three.pcap" --fast --ticks 1 >/dev/null 2>"$WORK/err"
check "a portable copy keeps tarnwick.ini beside itself" grep -qF "reads $PORTABLE/tarnwick.ini" "$WORK/err"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
