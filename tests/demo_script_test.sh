#!/usr/bin/env bash
# demo.sh without an X display: one clear line on standard error and a
# non-zero status, before it installs or builds anything.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy of the script alone: were it to go past the display check, it would
# find no build files beside it and fail differently.
cp "$root/demo.sh" "$work/demo.sh"
for display in unset empty; do
  if [ "$display" = unset ]; then
    (cd "$work" && env -u DISPLAY bash ./demo.sh >out.txt 2>err.txt)
  else
    (cd "$work" && DISPLAY= bash ./demo.sh >out.txt 2>err.txt)
  fi
  status=$?
  [ "$status" -ne 0 ] || fail "$display DISPLAY: exit status 0"
  [ ! -s "$work/out.txt" ] || fail "$display DISPLAY: wrote to standard output: $(cat "$work/out.txt")"
  [ "$(wc -l <"$work/err.txt")" -eq 1 ] || fail "$display DISPLAY: not one line: $(cat "$work/err.txt")"
  grep -q 'no X display' "$work/err.txt" || fail "$display DISPLAY: $(cat "$work/err.txt")"
  [ ! -e "$work/build-release" ] || fail "$display DISPLAY: it started a build"
done
echo "demo_script_test: all passed"
