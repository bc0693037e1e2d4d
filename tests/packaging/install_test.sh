#!/usr/bin/env bash
# The packages as dpkg installs them: installed, reconfigured, upgraded from the older single
# package, removed and purged in a throwaway copy of this very system (an overlay of the root file
# system, in a mount namespace of this test's own, entered with chroot). systemctl and
# deb-systemd-invoke are stand-ins there that record what they are asked. Checked: the group, the
# helper's owner, mode and capabilities and that no other file has any, dpkg-statoverride, the
# unit's enable links, what stays after remove and purge; and, as users made in the copy, that a
# member of the group counts datagrams on the loopback of a private network namespace, that
# someone else is told that they may not capture, and that the desktop program, given a style
# plugin of the user's own, never runs with a capability.
#   install_test.sh SOURCE_DIR DEB_DIR
set -uo pipefail

SRC=$(cd "$1" && pwd)
DEB_DIR=$(cd "$2" 2>/dev/null && pwd) || { echo "FAIL: no packages in $2 (the test packaging_deb makes them)"; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing packages into a copy of the system needs root"
    exit 77
fi
for tool in unshare chroot mount dpkg-deb setpriv getcap g++ pkg-config ip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/install-deps.sh --tests)"; exit 77; }
done
MOC=$(pkg-config --variable=libexecdir Qt6Core 2>/dev/null)/moc
[ -x "$MOC" ] || MOC=/usr/lib/qt6/libexec/moc
DEB=$(ls "$DEB_DIR"/tarnwick_*.deb)
DESKTOP_DEB=$(ls "$DEB_DIR"/tarnwick-desktop_*.deb)
VERSION=$(dpkg-deb -f "$DEB" Version)

# Everything below runs in a mount namespace of its own: the mounts vanish with it.
if [ -z "${TARNWICK_INSTALL_TEST_NS:-}" ]; then
    exec unshare --mount --propagation private env TARNWICK_INSTALL_TEST_NS=1 bash "$0" "$@"
fi

WORK=$(mktemp -d /tmp/tarnwick-install-test.$$.XXXXXX)
R="$WORK/root"
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null; done
    umount -R "$R" 2>/dev/null
    umount "$WORK/layers" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the copy of the system ----------------------------------------------------------------
mkdir -p "$WORK/layers" "$R"
mount -t tmpfs -o mode=755 "tarnwick-install-$$" "$WORK/layers" || exit 1
mkdir "$WORK/layers/upper" "$WORK/layers/work"
if ! mount -t overlay "tarnwick-install-$$" -o "lowerdir=/,upperdir=$WORK/layers/upper,workdir=$WORK/layers/work" "$R"; then
    echo "SKIP: this kernel cannot put an overlay on the root file system"
    exit 77
fi
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount -t tmpfs tmpfs "$R/run"
mount -t tmpfs -o mode=1777 tmpfs "$R/tmp"
# Nothing of the host's own Tarnwick (if any) may mix in.
for p in tarnwick tarnwick-desktop; do
    chroot "$R" dpkg -s "$p" >/dev/null 2>&1 && chroot "$R" dpkg -P --force-all "$p" >/dev/null 2>&1
done

# As if systemd were running: the scripts' guards see /run/systemd/system, and these stand-ins
# record what they are asked. `systemctl is-active` answers from a flag file.
mkdir -p "$R/run/systemd/system" "$R/tmp/debs"
cp "$DEB" "$DESKTOP_DEB" "$R/tmp/debs/"
for tool in systemctl deb-systemd-invoke; do
    cat >"$R/usr/local/sbin/$tool" <<'STUB'
#!/bin/sh
echo "$(basename "$0") $*" >>/tmp/systemd.log
case " $* " in *" is-active "*) [ -e /tmp/service-running ] ;; esac
STUB
    chmod 755 "$R/usr/local/sbin/$tool"
done
ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root
     DEBIAN_FRONTEND=noninteractive)
in_root() { chroot "$R" "${ENV[@]}" "$@"; }
dpkg_do() { in_root dpkg "$@" >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; return 1; }; }
log_has() { grep -q -- "$1" "$R/tmp/systemd.log" 2>/dev/null; }
log_lacks() { ! log_has "$1"; }

HELPER=/usr/lib/tarnwick/tarnwick-capture
GROUP=tarnwick-capture
WANTS=/etc/systemd/system/multi-user.target.wants/tarnwick.service
helper_is() { [ "$(in_root stat -c '%U:%G %a' "$HELPER")" = "$1" ]; }
helper_caps() { getcap "$R$HELPER" | sed 's/^[^ ]* //'; }
# Every file of both packages, the helper excepted, without a capability.
only_helper_has_caps() {
    local f found=0
    while read -r f; do
        [ -f "$R$f" ] && [ ! -L "$R$f" ] && [ "$f" != "$HELPER" ] || continue
        if [ -n "$(getcap "$R$f")" ]; then echo "  capability on $f: $(getcap "$R$f")"; found=1; fi
    done < <(in_root dpkg-query -L "$@")
    [ "$found" -eq 0 ]
}
answer() { echo "tarnwick tarnwick/capture-group boolean $1" | in_root debconf-set-selections; }

# --- a fresh install: the default answer ---------------------------------------------------
: >"$R/tmp/systemd.log"
check "both packages install" dpkg_do -i /tmp/debs/"$(basename "$DEB")" /tmp/debs/"$(basename "$DESKTOP_DEB")"
check "the group $GROUP exists" in_root getent group "$GROUP" >/dev/null
check "default answer: the helper is root:root 0755" helper_is "root:root 755"
check "default answer: the helper has no capability" test -z "$(helper_caps)"
check "default answer: no file has a capability" only_helper_has_caps tarnwick tarnwick-desktop
check "/etc/default/tarnwick is a conffile" grep -q /etc/default/tarnwick <<<"$(in_root dpkg-query -W -f='${Conffiles}' tarnwick)"
check "the unit's state is known to deb-systemd-helper" \
    grep -qx "$WANTS" "$R/var/lib/systemd/deb-systemd-helper-enabled/tarnwick.service.dsh-also"
check "the service is not enabled by default" test ! -e "$R$WANTS"
check "install reloads systemd" log_has "systemctl --system daemon-reload"
check "install neither starts nor enables the service" \
    bash -c '! grep -qE " (start|restart|try-restart|enable) " "$1"' _ "$R/tmp/systemd.log"

# --- members of the group may capture ------------------------------------------------------
answer true
check "dpkg-reconfigure with the answer yes" in_root dpkg-reconfigure tarnwick
check "answer yes: the helper is root:$GROUP 0750" helper_is "root:$GROUP 750"
check "answer yes: the helper has cap_net_admin,cap_net_raw=eip" test "$(helper_caps)" = "cap_net_admin,cap_net_raw=eip"
check "answer yes: no other file has a capability" only_helper_has_caps tarnwick tarnwick-desktop

# Two users of the copy, one of them in the group.
in_root useradd -M -N -g nogroup -G "$GROUP" -s /bin/sh tw-member
in_root useradd -M -N -g nogroup -s /bin/sh tw-other
for u in tw-member tw-other; do
    mkdir -p "$R/tmp/home-$u/cfg/tarnwick"
    cat >"$R/tmp/home-$u/cfg/tarnwick/tarnwick.ini" <<'INI'
[System]
ShowOptions=0
lastshut=46000.5
fapbytes=0
adapter=0
adaptername=lo
use192=0
lanIPCount=1
[LANIPS]
IP0=127.0.0.2
[Ping]
url=127.0.0.1
INI
    echo "-1" >"$R/tmp/home-$u/cfg/tarnwick/remindin.dat"
    chroot "$R" chown -R "$u:nogroup" "/tmp/home-$u"
done

# A capture on the loopback of a network namespace of its own, as USER: the monitor in a terminal
# for a few ticks; once its capture helper has the device open (it then holds no capability any
# more), five datagrams of 100 bytes go from 127.0.0.1 to 127.0.0.2 (a LAN address of the
# settings), 142 bytes each on the wire.
cat >"$R/tmp/capture.sh" <<'SH'
#!/bin/sh
user=$1
mount -t sysfs sysfs /sys
ip link set lo up
home=/tmp/home-$user
setpriv --reuid="$user" --regid=nogroup --init-groups -- env -i PATH=/usr/bin:/bin HOME="$home" \
    XDG_CONFIG_HOME="$home/cfg" XDG_DATA_HOME="$home/data" \
    /usr/bin/tarnwick --headless --device lo --ticks 5 >"$home/out" 2>"$home/err" &
pid=$!
open_helper() {
    for h in $(ps -o pid= --ppid "$pid"); do
        [ "$(cat "/proc/$h/comm" 2>/dev/null)" = tarnwick-captur ] &&
            grep -q '^CapPrm:[[:space:]]*0000000000000000$' "/proc/$h/status" 2>/dev/null && return 0
    done
    return 1
}
i=0
while [ "$i" -lt 300 ] && ! open_helper && kill -0 "$pid" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
echo "$i" >"$home/waited"
for n in 1 2 3 4 5; do
    bash -c 'printf "%100s" x >/dev/udp/127.0.0.2/9' 2>/dev/null
done
wait "$pid"
echo "$?" >"$home/rc"
SH
capture_as() { unshare --net --mount chroot "$R" "${ENV[@]}" sh /tmp/capture.sh "$1"; }

capture_as tw-member
out=$(cat "$R/tmp/home-tw-member/out"); rc=$(cat "$R/tmp/home-tw-member/rc")
check "a member of $GROUP captures on lo (exit 0)" test "$rc" = 0
check "a member of $GROUP counts the five datagrams" grep -q '"downloaded_bytes_total":710[,}]' <<<"$(tail -n 1 <<<"$out")"
echo "member: $(tail -n 1 <<<"$out"); waited $(cat "$R/tmp/home-tw-member/waited") tenths for the helper"
head -c 1000 "$R/tmp/home-tw-member/err"

capture_as tw-other
err=$(cat "$R/tmp/home-tw-other/err")
echo "non-member: $(head -c 600 <<<"$err")"
check "someone outside $GROUP is told that they may not capture" \
    grep -qiE "may not capture|no permission to capture" <<<"$err"
check "... and what to do (the group is named)" grep -q "group $GROUP" <<<"$err"

# The desktop program, started by a member with a style plugin of the member's own, capturing on
# lo: neither the plugin nor the program ever holds a capability.
mkdir -p "$WORK/plugin/styles"
if "$MOC" "$SRC/tests/packaging/capstyle/CapStylePlugin.cpp" -o "$WORK/plugin/CapStylePlugin.moc" &&
   g++ -std=c++17 -shared -fPIC -I"$WORK/plugin" -I"$SRC/tests/packaging/capstyle" $(pkg-config --cflags Qt6Widgets) \
       "$SRC/tests/packaging/capstyle/CapStylePlugin.cpp" -o "$WORK/plugin/styles/libcapstyle.so" \
       $(pkg-config --libs Qt6Widgets); then
    mkdir -p "$R/tmp/plugins/styles"
    cp "$WORK/plugin/styles/libcapstyle.so" "$R/tmp/plugins/styles/"
    chmod -R a+rX "$R/tmp/plugins"
    home=/tmp/home-tw-member
    mkdir -p "$R/tmp/runtime-tw" && chroot "$R" chown tw-member "/tmp/runtime-tw" && chmod 700 "$R/tmp/runtime-tw"
    chroot "$R" setpriv --reuid=tw-member --regid=nogroup --init-groups -- env -i PATH=/usr/bin:/bin HOME="$home" \
        XDG_CONFIG_HOME="$home/cfg" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR=/tmp/runtime-tw \
        QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=/tmp/plugins QT_STYLE_OVERRIDE=capstyle CAPSTYLE_OUT=/tmp/capstyle.out \
        TARNWICK_UPDATE_HOST=127.0.0.1:9 TARNWICK_PUBLIC_IP_HOST=127.0.0.1:9 \
        /usr/bin/tarnwick >"$WORK/desktop.out" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    # Wait for the plugin's report and for the helper to run under the program.
    helper_pid=
    for _ in $(seq 300); do
        kill -0 "$pid" 2>/dev/null || break
        helper_pid=$(ps -o pid= --ppid "$pid" | head -n 1 | tr -d ' ')
        [ -s "$R/tmp/capstyle.out" ] && [ -n "$helper_pid" ] && break
        sleep 0.1
    done
    prog_status=$(grep -E '^Cap(Eff|Prm):' "/proc/$pid/status" 2>/dev/null)
    kill -TERM "$pid" 2>/dev/null
    wait "$pid"
    PIDS=()
    echo "plugin saw: $(tr '\n\t' '  ' <"$R/tmp/capstyle.out" 2>/dev/null)"
    echo "program: $(tr '\n\t' '  ' <<<"$prog_status"); its capture helper: ${helper_pid:-none seen}"
    check "the user's style plugin was loaded into the desktop program" test -s "$R/tmp/capstyle.out"
    check "the plugin runs with no capability" \
        test "$(grep -c $'^Cap\(Eff\|Prm\):\t0000000000000000$' "$R/tmp/capstyle.out")" = 2
    check "the capturing desktop program holds no capability" \
        test "$(grep -c $'\t0000000000000000$' <<<"$prog_status")" = 2
    [ -s "$R/tmp/capstyle.out" ] || cat "$WORK/desktop.out"
else
    fail "the test's style plugin builds"
fi

# --- dpkg-statoverride is the administrator's --------------------------------------------
in_root dpkg-statoverride --update --add root root 0700 "$HELPER"
check "dpkg-reconfigure with an override" in_root dpkg-reconfigure tarnwick
check "an override's owner and mode stay" helper_is "root:root 700"
check "... and no capability is added" test -z "$(helper_caps)"
in_root dpkg-statoverride --remove "$HELPER"
in_root dpkg-reconfigure tarnwick
check "without the override the answer counts again" helper_is "root:$GROUP 750"

# --- enabled by the administrator, then purged ---------------------------------------------
mkdir -p "$R$(dirname "$WANTS")" "$R/var/lib/private/tarnwick"
ln -s /lib/systemd/system/tarnwick.service "$R$WANTS"
ln -s private/tarnwick "$R/var/lib/tarnwick"
echo "[Service]" >"$R/var/lib/private/tarnwick/tarnwick.ini"
: >"$R/tmp/systemd.log"
check "both packages are removed" dpkg_do -r tarnwick-desktop tarnwick
check "remove stops the service" log_has "deb-systemd-invoke stop tarnwick.service"
check "remove leaves /etc/default/tarnwick" test -f "$R/etc/default/tarnwick"
check "remove leaves the service's state" test -f "$R/var/lib/tarnwick/tarnwick.ini"
check "remove takes the programs" test ! -e "$R/usr/lib/tarnwick/tarnwick"
in_root dpkg -P tarnwick tarnwick-desktop >"$WORK/purge.log" 2>&1; rc=$?
check "purge ends 0" test "$rc" -eq 0
[ "$rc" -eq 0 ] || cat "$WORK/purge.log"
check "purge removes the enable link" test ! -e "$R$WANTS" -a ! -L "$R$WANTS"
check "purge leaves no mask of the unit" test ! -L "$R/etc/systemd/system/tarnwick.service"
check "purge removes /var/lib/tarnwick" test ! -e "$R/var/lib/tarnwick" -a ! -L "$R/var/lib/tarnwick" -a ! -e "$R/var/lib/private/tarnwick"
check "purge removes /etc/default/tarnwick" test ! -e "$R/etc/default/tarnwick"
check "purge forgets the debconf answer" test -z "$(in_root debconf-show tarnwick 2>/dev/null)"
check "purge lists the users' own files that stay" grep -q '~/.config/tarnwick/' "$WORK/purge.log"
check "the group stays (files elsewhere may belong to it)" in_root getent group "$GROUP" >/dev/null

# --- upgrade from the older single package -------------------------------------------------
# Made from these packages: one "tarnwick" with every program file, no helper, no questions,
# and its configure step giving both Qt programs the capabilities, as packages before the split did.
OLD="$WORK/old"
dpkg-deb -R "$DEB" "$OLD"
dpkg-deb -x "$DESKTOP_DEB" "$OLD"
rm -rf "${OLD:?}/etc" "$OLD/DEBIAN/config" "$OLD/DEBIAN/templates" "$OLD/DEBIAN/conffiles" "$OLD/DEBIAN/prerm" \
       "$OLD$HELPER" "$OLD/usr/lib/tarnwick/package-managed" "$OLD/usr/share/doc/tarnwick-desktop"
old_depends=$( { dpkg-deb -f "$DEB" Depends; dpkg-deb -f "$DESKTOP_DEB" Depends; } | tr ',' '\n' | sed 's/^ *//' \
               | grep -v '^tarnwick \|^debconf\|^adduser' | sort -u | paste -sd, | sed 's/,/, /g')
sed -i -e "s/^Version: .*/Version: 1.10/" -e "s/^Depends: .*/Depends: $old_depends/" "$OLD/DEBIAN/control"
cat >"$OLD/DEBIAN/postinst" <<'SH'
#!/bin/sh
set -e
if [ "$1" = "configure" ]; then
    for program in /usr/lib/tarnwick/tarnwick /usr/lib/tarnwick/tarnwick-desktop; do
        setcap cap_net_raw,cap_net_admin=eip "$program" || true
    done
fi
exit 0
SH
printf '#!/bin/sh\nexit 0\n' >"$OLD/DEBIAN/postrm"
(cd "$OLD" && find usr -type f -exec md5sum {} + >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$OLD" "$R/tmp/debs/old.deb" >/dev/null
check "the older package installs" dpkg_do -i /tmp/debs/old.deb
check "the older package gave the desktop program capabilities" test -n "$(getcap "$R/usr/lib/tarnwick/tarnwick-desktop")"
ln -s /lib/systemd/system/tarnwick.service "$R$WANTS"
touch "$R/tmp/service-running"
: >"$R/tmp/systemd.log"
check "the upgrade installs both new packages" \
    dpkg_do -i /tmp/debs/"$(basename "$DEB")" /tmp/debs/"$(basename "$DESKTOP_DEB")"
check "after the upgrade no file but the helper has a capability" only_helper_has_caps tarnwick tarnwick-desktop
check "after the upgrade the desktop program is tarnwick-desktop's" \
    grep -qx "tarnwick-desktop: /usr/lib/tarnwick/tarnwick-desktop" <<<"$(in_root dpkg-query -S /usr/lib/tarnwick/tarnwick-desktop)"
check "after the upgrade (default answer) the helper is root-only" helper_is "root:root 755"
check "the upgrade restarts the running service" log_has "deb-systemd-invoke try-restart tarnwick.service"
check "the upgrade keeps the administrator's enable link" test -L "$R$WANTS"
check "the upgraded package is $VERSION" test "$(in_root dpkg-query -W -f='${Version}' tarnwick)" = "$VERSION"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
