#!/usr/bin/env bash
# demo.sh without a usable X display chooses the video: it says where the
# video goes and about how long it takes, runs zelvar-capture in the show
# folder at 1280x720 and 30 fps with the extra options of
# ZELVAR_DEMO_CAPTURE_ARGS, and ends with the video's path. Pointed at a
# build folder (ZELVAR_DEMO_BUILD) it installs and builds nothing. The
# capture here is a recording double; tests/capture/demo_capture_test.sh
# runs the real one.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A copy of the script alone: were it to install or build, it would find no
# scripts or build files beside it and fail differently.
cp "$root/demo.sh" "$work/demo.sh"

# The double records its arguments and folder, and makes the video.
mkdir -p "$work/build/show"
cat >"$work/build/show/zelvar-capture" <<'DOUBLE'
#!/usr/bin/env bash
printf '%s\n' "$PWD" "$*" >capture-call.txt
echo video >zelvar.mp4
exit "${DOUBLE_STATUS:-0}"
DOUBLE
chmod +x "$work/build/show/zelvar-capture"

run_demo() { # DISPLAY setting (unset, empty, or a value), then env assignments
  local display=$1
  shift
  rm -f "$work/build/show/capture-call.txt" "$work/build/show/zelvar.mp4"
  if [ "$display" = unset ]; then
    (cd "$work" && env -u DISPLAY "$@" bash ./demo.sh >out.txt 2>err.txt)
  else
    (cd "$work" && env DISPLAY="$display" "$@" bash ./demo.sh >out.txt 2>err.txt)
  fi
}

# A display number nobody serves.
unusable=:$((900 + RANDOM % 90))
for display in unset "" "$unusable"; do
  what="DISPLAY '${display}'"
  run_demo "$display" ZELVAR_DEMO_BUILD="$work/build" ZELVAR_DEMO_CAPTURE_ARGS="--to 10 --size 320x180"
  status=$?
  [ "$status" -eq 0 ] || fail "$what: status $status: $(cat "$work/err.txt")"
  [ -e "$work/build/show/capture-call.txt" ] || fail "$what: zelvar-capture was not run"
  [ "$(sed -n 1p "$work/build/show/capture-call.txt")" = "$work/build/show" ] ||
    fail "$what: not run in the show folder"
  [ "$(sed -n 2p "$work/build/show/capture-call.txt")" = \
    "--size 1280x720 --fps 30 -o zelvar.mp4 --to 10 --size 320x180" ] ||
    fail "$what: options: $(sed -n 2p "$work/build/show/capture-call.txt")"
  grep -q "rendering the show to $work/build/show/zelvar.mp4 .*minutes" "$work/out.txt" ||
    fail "$what: does not say where the video goes and how long: $(cat "$work/out.txt")"
  [ "$(tail -n 1 "$work/out.txt")" = "demo.sh: the video is $work/build/show/zelvar.mp4" ] ||
    fail "$what: does not end with the video's path: $(tail -n 1 "$work/out.txt")"
  [ ! -s "$work/err.txt" ] || fail "$what: $(cat "$work/err.txt")"
done

# A failed capture fails the script, without claiming a video.
run_demo unset ZELVAR_DEMO_BUILD="$work/build" DOUBLE_STATUS=1
status=$?
[ "$status" -ne 0 ] || fail "a failed capture: status 0"
! grep -q "the video is" "$work/out.txt" || fail "a failed capture: claims a video"

# A build folder without the capture program: one line, nothing built.
run_demo unset ZELVAR_DEMO_BUILD="$work/nobuild"
status=$?
[ "$status" -eq 1 ] || fail "no capture program: status $status"
[ "$(wc -l <"$work/err.txt")" -eq 1 ] || fail "no capture program: not one line: $(cat "$work/err.txt")"
grep -q "$work/nobuild/show/zelvar-capture is not built" "$work/err.txt" || fail "no capture program: $(cat "$work/err.txt")"
[ ! -e "$work/build-release" ] || fail "it started a build"
echo "demo_script_test: all passed"
