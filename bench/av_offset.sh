#!/usr/bin/env bash
# How far sound and picture are apart: the real program plays the whole show
# (about 218 s) from the show folder the build made, on the fake sound device
# with its default queue, on a private Xvfb. The device notes when each byte
# it takes will be heard; a preloaded library notes when each frame is shown
# and its sky's colour; tests/support/av_offset.cpp finds the kicks and
# crashes in the PCM the program played and prints, for every flash of both
# beat sections, the kick heard minus the flash shown, with median, p10 and
# p90 of each part, and the phase changes against their crashes.
#   bench/av_offset.sh [BUILD_DIR] [SIZE]      (SIZE like 1280x720, the default)
# AV_OFFSET_KEEP=DIR keeps the run's PCM, heard times, frames and trace there.
# Run it on an idle machine: a loaded one delays frames, which shows as
# flashes shown late (negative offsets) and a wider spread.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
size=${2:-1280x720}
show=$build/show
support=$build/tests/support
for f in "$show/zelvar" "$show/zelvar.pak" "$show/barber.mp3" "$support/libfake_dsp.so" \
  "$support/libframe_times.so" "$support/av_offset"; do
  [ -e "$f" ] || { echo "av_offset.sh: $f is not built (cmake --build $build)" >&2; exit 1; }
done

. "$here/scripts/xvfb.sh"
export LIBGL_ALWAYS_SOFTWARE=1
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; xvfb_stop; rm -rf "$work"' EXIT
xvfb_start "${size}x24"

echo "av_offset.sh: playing the whole show at $size (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
(cd "$show" && DISPLAY=$XVFB_DISPLAY LD_PRELOAD="$support/libfake_dsp.so:$support/libframe_times.so" \
  FAKEDSP_CAPTURE="$work/pcm" FAKEDSP_HEARD="$work/heard" ZELVAR_FRAMES="$work/frames" \
  exec ./zelvar >"$work/out.txt" 2>"$work/err.txt") &
pid=$!
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { echo "av_offset.sh: the program ended with status $status" >&2; cat "$work/err.txt" >&2; exit 1; }
echo "av_offset.sh: done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
if [ -n "${AV_OFFSET_KEEP:-}" ]; then
  mkdir -p "$AV_OFFSET_KEEP" && cp "$work/pcm" "$work/heard" "$work/frames" "$work/out.txt" "$AV_OFFSET_KEEP/"
fi
"$support/av_offset" --trace "$work/out.txt" "$work/pcm" "$work/heard" "$work/frames"
