#!/usr/bin/env bash
# Sets up, builds the release build with the show's data, and plays the show
# full screen on the X display, from the folder that holds the data. Without
# a usable X display it renders the whole show to a video instead:
# build-release/show/zelvar.mp4, 1280x720 at 30 frames a second.
#
# Environment:
#   ZELVAR_DEMO_BUILD=DIR             use the build in DIR as it is (no package
#                                     installation, no build); the video goes
#                                     to DIR/show/zelvar.mp4
#   ZELVAR_DEMO_CAPTURE_ARGS="..."    more options for zelvar-capture, after
#                                     the script's own (e.g. "--to 10" for the
#                                     first 10 s only, "--size 1920x1080 --fps 60")
#
# ./demo.sh --web builds the browser version too and serves its folder,
# build-web/web/, on http://localhost:8000/ (ZELVAR_WEB_PORT=N for another
# port) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"

if [ "${1:-}" = "--web" ]; then
  port=${ZELVAR_WEB_PORT:-8000}
  case $port in '' | *[!0-9]*) echo "demo.sh: ZELVAR_WEB_PORT must be a port number, not '$port'" >&2; exit 2 ;; esac
  scripts/install-deps
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF
  cmake --build build-release -j"$(nproc)"
  scripts/build-web build-web build-release/show
  echo "demo.sh: the show in a browser: http://localhost:$port/ (Ctrl-C stops the server;" \
    "the folder build-web/web/ can be hosted as it is by any static file server)"
  exec node web/serve.mjs build-web/web "$port"
fi

build=${ZELVAR_DEMO_BUILD:-}
display_usable() {
  [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1
}

if [ -z "$build" ]; then
  build=build-release
  scripts/install-deps
  if ! display_usable; then
    echo "demo.sh: no usable X display (DISPLAY='${DISPLAY:-}'): the show will be rendered to a video," \
      "$build/show/zelvar.mp4, once built"
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_BENCH=OFF
  cmake --build "$build" -j"$(nproc)"
fi
show=$build/show

if display_usable; then
  [ -x "$show/zelvar" ] || { echo "demo.sh: $show/zelvar is not built" >&2; exit 1; }
  # Sound plays on /dev/dsp, else through ALSA: on a sound card, or on the
  # sound server (PulseAudio, PipeWire) its default reaches.
  runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
  [ -e /dev/dsp ] || grep -qs '^ *[0-9]' /proc/asound/cards || [ -n "${PULSE_SERVER:-}" ] ||
    [ -S "$runtime/pulse/native" ] || [ -S "$runtime/pipewire-0" ] ||
    echo "demo.sh: no sound device (/dev/dsp, an ALSA sound card or a sound server): the show will be silent"
  cd "$show"
  exec ./zelvar "$@"
fi

# No display: the show as a video.
[ -x "$show/zelvar-capture" ] || { echo "demo.sh: $show/zelvar-capture is not built" >&2; exit 1; }
# shellcheck disable=SC2206 # the extra options are split into words on purpose
extra=(${ZELVAR_DEMO_CAPTURE_ARGS:-})
# The video's name: the capture's last -o wins, as in its own options.
video=zelvar.mp4
for ((i = 0; i + 1 < ${#extra[@]}; i++)); do
  [ "${extra[i]}" = -o ] && video=${extra[i + 1]}
done
case $video in /*) ;; *) video=$(cd "$show" && pwd)/$video ;; esac
# The whole show takes about 400 s of CPU time under the software renderer
# (rendering and encoding: about 210 s on two idle cores for the 217 s show,
# bench/capture_rate.sh), spread over the cores; a busy machine or one with
# a GPU differs, and the progress bar gives the time left.
minutes=$(( (400 / $(nproc) + 59) / 60 ))
echo "demo.sh: no usable X display (DISPLAY='${DISPLAY:-}'): rendering the show to $video" \
  "(1280x720, 30 fps; about $minutes minutes on $(nproc) idle cores, the progress bar shows the time left)"
(cd "$show" && ./zelvar-capture --size 1280x720 --fps 30 -o zelvar.mp4 "${extra[@]}")
echo "demo.sh: the video is $video"
