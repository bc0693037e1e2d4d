#!/usr/bin/env bash
# Installs what is needed, builds Tarnwick and runs all of its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_BENCH=ON >/dev/null
ninja -C build
cd build
# Widgets tests run without a display; the tray has no panel there and the tests read its picture.
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 "$@"
