#!/usr/bin/env bash
# Sets up, builds the release build with the show's data, and plays the show
# full screen on the X display, from the folder that holds the data.
set -euo pipefail
cd "$(dirname "$0")"

no_display() {
  echo "demo.sh: no X display to play on (DISPLAY='${DISPLAY:-}'); run it inside an X session" >&2
  exit 1
}
[ -n "${DISPLAY:-}" ] || no_display

scripts/install-deps
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF
cmake --build build-release -j"$(nproc)"

xdpyinfo >/dev/null 2>&1 || no_display
[ -e /dev/dsp ] || echo "demo.sh: no sound device /dev/dsp: the show will be silent"

cd build-release/show
exec ./zelvar "$@"
