#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them one after the other, each from its
# seed corpus with a memory limit, for SECONDS each (default 60) or until
# FUZZ_RUNS inputs (default 10 million), whichever comes first. Prints runs,
# runs a second and coverage per target; any crash, leak, timeout or
# out-of-memory input is kept as a file under the target's crashes/ folder.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
#   FUZZ_BUILD  build folder (default build-fuzz); the runs go to its runs/
#   FUZZ_RUNS   inputs per target at most (default 10000000)
#   FUZZ_JOBS   build jobs (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in '' | *[!0-9]*) echo "run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;; esac

# target, seed folder under fuzz/corpus, extra libFuzzer options
targets_table=(
  "raw_fuzz raw"
  "unzop_fuzz unzop"
  "archive_fuzz archive"
  "mp3_reader_fuzz mp3 -max_len=8192"
  "mp3_first_frame_fuzz mp3_first -max_len=70000"
  "pak_dir_fuzz pak_dir"
  "capture_options_fuzz capture_options"
)
wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
  for row in "${targets_table[@]}"; do wanted+=("${row%% *}"); done
fi

# clang and its libFuzzer runtime, installed when missing (only here: the
# ordinary build and CI do not need them).
packages=(clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=${FUZZ_BUILD:-$root/build-fuzz}
cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-2}" --target "${wanted[@]}"

runs=${FUZZ_RUNS:-10000000}
summary=()
status=0
for target in "${wanted[@]}"; do
  row=""
  for r in "${targets_table[@]}"; do [ "${r%% *}" = "$target" ] && row=$r; done
  [ -n "$row" ] || { echo "run.sh: no target $target" >&2; exit 2; }
  read -r _ seeds extra <<<"$row"
  out=$build/runs/$target
  mkdir -p "$out/corpus" "$out/crashes"
  echo "run.sh: $target for ${seconds} s or $runs runs (log: $out/log)"
  start=$(date +%s)
  # shellcheck disable=SC2086
  "$build/$target" -max_total_time="$seconds" -runs="$runs" -rss_limit_mb=1024 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$out/crashes/" $extra \
    "$out/corpus" "$root/fuzz/corpus/$seeds" >"$out/log" 2>&1 || true
  took=$(($(date +%s) - start))
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$out/log" | tail -1)
  found=$(find "$out/crashes" -type f | wc -l)
  [ "$found" -eq 0 ] || status=1
  # A target that never ran (it failed to start, or died before its first
  # input) leaves no statistics: that is a failure, not a clean run.
  if [ -z "$done_runs" ]; then
    echo "run.sh: $target reported no statistics (see $out/log)" >&2
    status=1
  fi
  line=$(printf '%-22s runs %10s  %7s/s  %-22s %4d s  findings %d' "$target" "${done_runs:-?}" "${rate:-?}" \
    "${cov:-cov: ?}" "$took" "$found")
  echo "$line"
  summary+=("$line")
done
echo "run.sh: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
printf '%s\n' "${summary[@]}"
[ "$status" -eq 0 ] || echo "run.sh: findings kept under $build/runs/*/crashes" >&2
exit "$status"
