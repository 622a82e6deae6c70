#!/usr/bin/env bash
# Frame rate of the real program on a private Xvfb of each given size, from
# its own trace lines: frames rendered over the show time they covered.
#   bench/frame_rate.sh [ZELVAR_BINARY] [SECONDS] [SIZE...]   (sizes like 640x480)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$here/build/show/zelvar}")
seconds=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(640x480 1920x1080)

fail() {
  echo "frame_rate: $*" >&2
  exit 1
}
ZELVAR_FACTS=${ZELVAR_FACTS:-$(dirname "$(dirname "$bin")")/tests/support/show_facts}
. "$here/tests/support/facts.sh"
. "$here/scripts/xvfb.sh"
export LIBGL_ALWAYS_SOFTWARE=1
work=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$work"' EXIT
printf '%-10s %8s %8s %8s\n' size frames seconds fps
for size in "${sizes[@]}"; do
  xvfb_start "${size}x24"
  # Ended with Escape, so that the program flushes its output as it exits.
  (cd "$work" && DISPLAY=$XVFB_DISPLAY "$bin" >out.txt 2>/dev/null) &
  pid=$!
  sleep "$seconds"
  DISPLAY=$XVFB_DISPLAY xdotool search --name zelvar key Escape >/dev/null 2>&1 || true
  wait "$pid" || true
  trace_rows "$work/out.txt" | awk -v size="$size" '{ t = $2; n++ }
       END { if (n < 2 || t <= 0) { print size ": no frames" > "/dev/stderr"; exit 1 }
             printf "%-10s %8d %8.2f %8.0f\n", size, n, t, n / t }'
  xvfb_stop
done
