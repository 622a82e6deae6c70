#!/usr/bin/env bash
# Time from the start of the real program to its first frame, with the show's
# data (textures made by texgen and stored by pak, music made by compose), on
# a private Xvfb, through the fake sound device; broken down
# at milestones noted by a preloaded library (bench/startup_marks.cpp).
#   bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
runs=${2:-7}
bin=$build/show/zelvar
shim=$build/bench/libstartup_marks.so
fake_dsp=$build/tests/support/libfake_dsp.so # without it start-up would go through ALSA's failure
for f in "$bin" "$shim" "$fake_dsp" "$build/tools/texgen" "$build/tools/pak" "$build/tools/compose"; do
  [ -e "$f" ] || { echo "startup.sh: $f is not built" >&2; exit 1; }
done

. "$here/scripts/xvfb.sh"
export LIBGL_ALWAYS_SOFTWARE=1
work=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$work"' EXIT

echo "startup.sh: making the show's data in $work" >&2
"$build/tools/texgen" "$work/stage" >/dev/null
"$build/tools/pak" create "$work/zelvar.pak" "$work/stage" >/dev/null
"$build/tools/compose" "$work/barber.mp3" >/dev/null 2>&1
preload=$fake_dsp:$shim

xvfb_start 640x480x24
export DISPLAY=$XVFB_DISPLAY
# Milliseconds of each stage between the milestones: wall-clock time from the
# launch, and below it the CPU time the process spent (the machine's load
# shows as the difference).
stages=(loaded glut_init window scene textures main_loop first_frame)
printf '%-3s %9s %9s %9s %9s %9s %9s %9s %8s\n' run exec+ld glutInit window to_scene textures lists+mp3 render total
totals=()
for ((i = 1; i <= runs; i++)); do
  rm -f "$work/marks"
  start=$(date +%s%N)
  (cd "$work" && ZELVAR_MARKS=$work/marks LD_PRELOAD=$preload exec "$bin" >out.txt 2>err.txt) &
  pid=$!
  for ((t = 0; t < 400; t++)); do
    grep -q '^first_frame ' "$work/marks" 2>/dev/null && break
    sleep 0.05
  done
  # Escape, so that the program flushes its output as it exits.
  wid=$(xdotool search --name zelvar 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && xdotool key --window "$wid" Escape >/dev/null 2>&1 || true
  for ((t = 0; t < 40; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  grep -q '^first_frame ' "$work/marks" || { echo "startup.sh: run $i drew no frame" >&2; exit 1; }
  textures=$(grep -c '^Putting RGB' "$work/out.txt" || true)
  stage_times() { # column of the marks file, its value at the launch
    awk -v col="$1" -v start="$2" -v order="${stages[*]}" '
      { at[$1] = $col }
      END {
        n = split(order, s, " "); prev = start
        for (k = 1; k <= n; k++) { printf " %9.1f", (at[s[k]] - prev) / 1e6; prev = at[s[k]] }
        printf " %8.1f", (at["first_frame"] - start) / 1e6
      }' "$work/marks"
  }
  wall=$(stage_times 2 "$start")
  printf '%-3s%s  (%s textures)\n' "$i" "$wall" "$textures"
  printf '%-3s%s\n' cpu "$(stage_times 3 0)"
  totals+=("$(awk '{ print $NF }' <<<"$wall")")
done
printf '%s\n' "${totals[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "first frame: median %.1f ms, best %.1f ms, worst %.1f ms over %d runs\n", a[int((NR + 1) / 2)], a[1], a[NR], NR }'
