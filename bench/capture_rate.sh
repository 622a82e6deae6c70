#!/usr/bin/env bash
# The capture's speed beside the live program's frame rate, measured in the
# same run: zelvar-capture renders the first SECONDS of the show at 1280x720
# (30 fps) and at 1920x1080 (60 fps) and reports frames a second with the
# time a frame spends rendering, reading back and going to the encoder, and
# the encoder's CPU time a frame; bench/frame_rate.sh plays the same first
# seconds live on a private Xvfb of each size. A section of the beat (the
# show's heaviest drawing) is captured at 1280x720 as well. The machine's
# load is printed before and after: on a shared machine it moves the figures.
#   bench/capture_rate.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
seconds=${2:-10}
show=$build/show
for f in zelvar zelvar-capture zelvar.pak barber.mp3; do
  [ -e "$show/$f" ] || { echo "capture_rate: $show/$f is missing: build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LIBGL_ALWAYS_SOFTWARE=1

echo "== $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %10s %7s %8s %9s %10s %9s %11s %10s %14s\n' what size frames seconds frames/s render_ms calls_ms \
  readback_ms encoder_ms encoder_cpu_ms
capture() { # label size fps options...
  local label=$1 size=$2 fps=$3
  shift 3
  (cd "$show" && env -u DISPLAY ./zelvar-capture --size "$size" --fps "$fps" -o "$work/v.mp4" "$@" 2>"$work/err.txt") ||
    { cat "$work/err.txt" >&2; exit 1; }
  # "N frames in S s, F fps; a frame: render R ms (the calls G ms), read-back B ms, to the encoder E ms;
  #  the encoder's CPU time C ms": the numbers in that order
  local n s f r g b e c
  read -r n s f r g b e c < <(grep ' frames in ' "$work/err.txt" | sed 's/^zelvar-capture: //' |
    grep -o '[0-9][0-9.]*' | tr '\n' ' '; echo)
  printf '%-26s %10s %7d %8.1f %9.1f %10.1f %9.1f %11.1f %10.1f %14.1f\n' "$label" "$size" "$n" "$s" "$f" "$r" "$g" \
    "$b" "$e" "$c"
}
live() { # size
  "$here/bench/frame_rate.sh" "$show/zelvar" "$seconds" "$1" | awk -v label="live 0-${seconds} s" 'NR > 1 {
    printf "%-26s %10s %7d %8.1f %9.1f\n", label, $1, $2, $3, $4 }'
}
capture "capture 0-${seconds} s @30" 1280x720 30 --to "$seconds"
live 1280x720
capture "capture 0-${seconds} s @60" 1920x1080 60 --to "$seconds"
live 1920x1080
capture "capture beat 100-$((100 + seconds)) s @30" 1280x720 30 --from 100 --to $((100 + seconds))
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
