#!/usr/bin/env bash
# ./demo.sh with DISPLAY unset makes a video with the real zelvar-capture:
# pointed (ZELVAR_DEMO_BUILD) at a folder whose show/ holds the build's
# program and data, and cut to the first second (ZELVAR_DEMO_CAPTURE_ARGS),
# so that it neither builds nor takes long.
#   demo_capture_test.sh ZELVAR_CAPTURE_BINARY SHOW_DIR
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
capture=$1
show=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/build/show"
ln -s "$capture" "$work/build/show/zelvar-capture"
ln -s "$show/zelvar.pak" "$show/barber.mp3" "$work/build/show/"

env -u DISPLAY ZELVAR_DEMO_BUILD="$work/build" ZELVAR_DEMO_CAPTURE_ARGS="--to 1" LIBGL_ALWAYS_SOFTWARE=1 \
  "$root/demo.sh" >"$work/out.txt" 2>"$work/err.txt"
status=$?
[ "$status" -eq 0 ] || fail "status $status: $(cat "$work/err.txt")"
video=$work/build/show/zelvar.mp4
[ -s "$video" ] || fail "no video at $video"
[ "$(tail -n 1 "$work/out.txt")" = "demo.sh: the video is $video" ] || fail "last line: $(tail -n 1 "$work/out.txt")"
probe=$(ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate -show_entries format=duration \
  -of compact=p=0:nk=1 "$video")
[ "$(sed -n 1p <<<"$probe")" = "h264|1280|720|30/1" ] || fail "video stream: $probe"
[ "$(sed -n 2p <<<"$probe")" = "aac|0/0" ] || fail "sound stream: $probe"
duration=$(sed -n 3p <<<"$probe")
awk -v d="$duration" 'BEGIN { exit !(d > 1 - 1/30 && d < 1 + 1/30) }' || fail "duration $duration, not 1 s"

# An output named in the extra options is the video the script names.
env -u DISPLAY ZELVAR_DEMO_BUILD="$work/build" ZELVAR_DEMO_CAPTURE_ARGS="--to 0.2 -o short.mp4" \
  LIBGL_ALWAYS_SOFTWARE=1 "$root/demo.sh" >"$work/out.txt" 2>"$work/err.txt" || fail "with -o: $(cat "$work/err.txt")"
[ -s "$work/build/show/short.mp4" ] || fail "no video at $work/build/show/short.mp4"
[ "$(tail -n 1 "$work/out.txt")" = "demo.sh: the video is $work/build/show/short.mp4" ] ||
  fail "with -o, last line: $(tail -n 1 "$work/out.txt")"
echo "demo_capture_test: passed"
