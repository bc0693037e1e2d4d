#!/usr/bin/env bash
# Installs every Debian 12 package Tarnwick needs to build and run; with --tests also what only
# the tests, checks and benchmarks need (a scraper, validators, a session bus), so that a user who
# only runs Tarnwick does not get them.
# Idempotent: packages already present are left alone. Runs as root or through sudo.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libqt6sql6-sqlite
  libpcap-dev libsodium-dev libmicrohttpd-dev libsystemd-dev
  libjs-chart.js
  libcap2-bin tzdata
  fonts-dejavu-core fonts-liberation2
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth minisign tcpdump iproute2 openbox x11-utils
  dbus systemd prometheus
  lintian desktop-file-utils appstream dpkg-dev file adduser
  sqlite3
  chromium chromium-driver python3-selenium python3-yaml openssl
)

if [ "${1:-}" = "--tests" ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
