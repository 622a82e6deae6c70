#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build (with the
# tests that need an X display, on a private Xvfb), then the unit and codec tests again
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the
# ALSA bridge's tests in one with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

scripts/install-deps
jobs=$(nproc)
status=0

# Every C++ source in the project's one format (.clang-format).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t sources < <(find . -path ./build -prune -o -path './build-*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi
unformatted=()
for f in "${sources[@]}"; do
  [ -f "$f" ] || continue
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "test.sh: ${#unformatted[@]} sources differ from .clang-format; fix them with:" >&2
  echo "  clang-format -i ${unformatted[*]}" >&2
  status=1
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

# shellcheck source=scripts/xvfb.sh
. scripts/xvfb.sh
xvfb_start 1920x1080x24
trap xvfb_stop EXIT
export DISPLAY=$XVFB_DISPLAY
export LIBGL_ALWAYS_SOFTWARE=1 # Mesa's llvmpipe
echo "test.sh: X display $DISPLAY (Xvfb pid $XVFB_PID)"

ctest --test-dir build -LE show --output-on-failure -j"$jobs" || status=1
# The whole show alone: it checks sound against picture by the frames' timing.
ctest --test-dir build -L show --output-on-failure || status=1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZELVAR_SANITIZE=ON -DZELVAR_BENCH=OFF -DZELVAR_SHOW_DATA=OFF
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp:print_suppressions=0 \
  ctest --test-dir build-asan -L 'unit|codec' --output-on-failure -j"$jobs" || status=1

# The ALSA bridge's tests again under ThreadSanitizer, in a build of only them.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DZELVAR_TSAN=ON -DZELVAR_BENCH=OFF -DZELVAR_SHOW_DATA=OFF
cmake --build build-tsan -j"$jobs" --target alsa_bridge_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R '^AlsaBridge' --output-on-failure || status=1

if [ "$status" -ne 0 ]; then
  echo "test.sh: FAILED" >&2
else
  echo "test.sh: all tests passed"
fi
exit "$status"
