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
# Sound plays on /dev/dsp, else through ALSA: on a sound card, or on the
# sound server (PulseAudio, PipeWire) its default reaches.
runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
[ -e /dev/dsp ] || grep -qs '^ *[0-9]' /proc/asound/cards || [ -n "${PULSE_SERVER:-}" ] ||
  [ -S "$runtime/pulse/native" ] || [ -S "$runtime/pipewire-0" ] ||
  echo "demo.sh: no sound device (/dev/dsp, an ALSA sound card or a sound server): the show will be silent"

cd build-release/show
exec ./zelvar "$@"
