#!/usr/bin/env bash
# Two builds of zelvar-capture compared on one section, two runs at once:
# each run has one core of its own (taskset), and the cores swap every
# round. On a shared machine one run's time moves by 15 % and more with the
# other tenants' work, but both runs of a pair see the same machine, so
# their ratio holds still where each time does not. Each round prints both
# times and B over A; the end, the mean ratio and its spread. Run it with
# the same build twice first: the spread of that ratio is what a difference
# has to beat. Needs two cores.
#   bench/capture_ab.sh BUILD_A BUILD_B [ROUNDS] [FROM] [TO] [SIZE] [FPS]
#   (4 rounds of 80-100 s at 1280x720 and 30 fps by default)
set -euo pipefail
fail() {
  echo "capture_ab: $*" >&2
  exit 1
}
[ $# -ge 2 ] || fail "usage: bench/capture_ab.sh BUILD_A BUILD_B [ROUNDS] [FROM] [TO] [SIZE] [FPS]"
rounds=${3:-4} from=${4:-80} to=${5:-100} size=${6:-1280x720} fps=${7:-30}
[ "$(nproc)" -ge 2 ] || fail "needs two cores, this machine has $(nproc)"
shows=()
for b in "$1" "$2"; do
  show=$(realpath "$b")/show
  for f in zelvar-capture zelvar.pak barber.mp3; do
    [ -e "$show/$f" ] || fail "$show/$f is missing: build first"
  done
  shows+=("$show")
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LIBGL_ALWAYS_SOFTWARE=1

# label core show: one capture on one core; its seconds go to $work/label.s
run() {
  (cd "$3" && env -u DISPLAY taskset -c "$2" ./zelvar-capture --size "$size" --fps "$fps" --from "$from" --to "$to" \
    -o "$work/$1.mp4" 2>"$work/$1.err") || { cat "$work/$1.err" >&2; return 1; }
  # "N frames in S s, ...": S
  sed -n 's/.* frames in \([0-9.]*\) s,.*/\1/p' "$work/$1.err" >"$work/$1.s"
  [ -s "$work/$1.s" ] || { echo "capture_ab: no \"frames in\" line from $3/zelvar-capture" >&2; return 1; }
}

echo "== A: ${shows[0]}"
echo "== B: ${shows[1]}"
echo "== $from-$to s at $size, $fps fps; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %9s %9s %7s\n' round A_s B_s B/A
ratios=()
for i in $(seq "$rounds"); do
  ca=$(((i + 1) % 2)) cb=$((i % 2))
  run a "$ca" "${shows[0]}" &
  pa=$!
  run b "$cb" "${shows[1]}" &
  pb=$!
  wait "$pa" || fail "A's capture failed"
  wait "$pb" || fail "B's capture failed"
  a=$(cat "$work/a.s") b=$(cat "$work/b.s")
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }')
  ratios+=("$r")
  printf '%-6s %9.1f %9.1f %7s\n' "$i" "$a" "$b" "$r"
done
printf '%s\n' "${ratios[@]}" | awk '{ s += $1; q += $1 * $1; n++ }
  END { m = s / n; sd = n > 1 ? sqrt((q - n * m * m) / (n - 1)) : 0
        printf "B/A mean %.3f, standard deviation %.3f over %d rounds\n", m, sd, n }'
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
