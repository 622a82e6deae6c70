#!/usr/bin/env bash
# The capture's speed beside the live program's frame rate, measured in the
# same run. zelvar-capture makes, at 1280x720 and 30 fps, the whole show and
# a section of the beat (the show's heaviest drawing), each with --jobs 1
# and --jobs 2, and a beat section at 1920x1080 and 60 fps; each line gives
# frames a second, the time a frame spends rendering (with --jobs 2: waiting
# for its job), being waited for and read back, and waiting for the frame
# before to be in the encoder's pipe, the encoder's CPU time a frame and the
# renderers' (the capture's threads, or with --jobs 2 its jobs'): the CPU a frame costs,
# which the machine's other work moves far less than the times; for the whole show
# also its length over the time it took (1 or more: made faster than it
# plays). bench/frame_rate.sh plays the show's first seconds live on a
# private Xvfb of each size. The machine's load is printed before and after:
# on a shared machine it moves the figures.
#   bench/capture_rate.sh [BUILD_DIR] [SECONDS]     (SECONDS: sections' length, 10)
# CAPTURE_RATE_WHOLE=0 leaves out the whole show (about 7000 frames a run).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
seconds=${2:-10}
whole=${CAPTURE_RATE_WHOLE:-1}
show=$build/show
for f in zelvar zelvar-capture zelvar.pak barber.mp3; do
  [ -e "$show/$f" ] || { echo "capture_rate: $show/$f is missing: build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LIBGL_ALWAYS_SOFTWARE=1

echo "== $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s %10s %7s %8s %9s %10s %9s %11s %10s %14s %11s %9s\n' what size frames seconds frames/s render_ms \
  calls_ms readback_ms encoder_ms encoder_cpu_ms render_cpu_ms realtime
capture() { # label size fps options...
  local label=$1 size=$2 fps=$3
  shift 3
  (cd "$show" && env -u DISPLAY ./zelvar-capture --size "$size" --fps "$fps" -o "$work/v.mp4" "$@" 2>"$work/err.txt") ||
    { cat "$work/err.txt" >&2; exit 1; }
  # "N frames in S s, F fps; a frame: render R ms (the calls G ms), read-back B ms, to the encoder E ms;
  #  the encoder's CPU time C ms; the renderers' CPU time P ms": the numbers in that order
  local n s f r g b e c p
  read -r n s f r g b e c p < <(grep ' frames in ' "$work/err.txt" | sed 's/^zelvar-capture: //' |
    grep -o '[0-9][0-9.]*' | tr '\n' ' '; echo)
  # The video's length over the time the frames took.
  local ratio
  ratio=$(awk -v n="$n" -v s="$s" -v fps="$fps" 'BEGIN { printf "%.2f", n / fps / s }')
  printf '%-30s %10s %7d %8.1f %9.1f %10.1f %9.1f %11.1f %10.1f %14.1f %11.1f %9s\n' "$label" "$size" "$n" "$s" "$f" \
    "$r" "$g" "$b" "$e" "$c" "$p" "$ratio"
  printf '%-30s %10s %7s %8s %9s  %s\n' "" "" "" "" "" "$(du -k "$work/v.mp4" | awk -v s="$n" -v fps="$fps" \
    '{ printf "video %.1f MB, %.2f Mbit/s", $1 / 1024, $1 * 8.192 / 1000 / (s / fps) }')"
}
live() { # size
  "$here/bench/frame_rate.sh" "$show/zelvar" "$seconds" "$1" | awk -v label="live 0-${seconds} s" 'NR > 1 {
    printf "%-30s %10s %7d %8.1f %9.1f\n", label, $1, $2, $3, $4 }'
}
if [ "$whole" != 0 ]; then
  capture "capture whole show @30 jobs 1" 1280x720 30 --jobs 1
  capture "capture whole show @30 jobs 2" 1280x720 30 --jobs 2
fi
beat_to=$((100 + seconds))
capture "capture beat 100-$beat_to s @30 jobs 1" 1280x720 30 --from 100 --to "$beat_to" --jobs 1
capture "capture beat 100-$beat_to s @30 jobs 2" 1280x720 30 --from 100 --to "$beat_to" --jobs 2
capture "capture 0-${seconds} s @30 jobs 1" 1280x720 30 --to "$seconds" --jobs 1
live 1280x720
capture "capture beat 100-$beat_to s @60 jobs 1" 1920x1080 60 --from 100 --to "$beat_to" --jobs 1
live 1920x1080
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
