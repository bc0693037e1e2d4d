#!/usr/bin/env bash
# Installs what is needed, builds Tarnwick and starts it. Arguments are passed to the program
# (for example --replay FILE to watch a recorded capture, or --headless for a terminal).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF >/dev/null
ninja -C build tarnwick Tarnlaunch
exec ./build/bin/tarnwick "$@"
