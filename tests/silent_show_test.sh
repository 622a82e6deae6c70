# The whole show without a sound device, on a private small Xvfb: the music
# is still decoded, paced by the clock, and the show ends by itself with
# status 0 within two seconds of the music's length.
. "$(dirname "$0")/x11lib.sh"
. "$(dirname "$0")/showlib.sh"
. "$(dirname "$0")/../scripts/xvfb.sh"

trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; xvfb_stop; rm -rf "$work"' EXIT
xvfb_start 640x480x24 || fail "no private Xvfb"

music_bytes=$(reference_decode | wc -c)
music_seconds=$(awk -v b="$music_bytes" -v r=$rate 'BEGIN { printf "%.3f", b / r }')

# The fake device refuses to open, so the show is silent even where a real
# /dev/dsp exists.
begin=$(date +%s.%N)
(cd "$show" && DISPLAY=$XVFB_DISPLAY LD_PRELOAD=$FAKE_DSP_LIB FAKEDSP_REFUSE=open exec ./zelvar >"$work/out.txt" 2>"$work/err.txt") &
pid=$!
limit=$(awk -v s="$music_seconds" 'BEGIN { printf "%d", s + 30 }')
wait_until "$limit" '! kill -0 "$pid" 2>/dev/null' || fail "still running $limit s after the start"
wait "$pid"
status=$?
end=$(date +%s.%N)
pid=
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q '^Cannot open SOUND device\.\.\. silence suxx!$' "$work/out.txt" || fail "no silence notice"
elapsed=$(awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
last=$(awk -F'fTime=' '/^Render called/ { t = $2 } END { print t }' "$work/out.txt")
echo "silent show: ran $elapsed s from the process start (show time at the last frame $last s), the music is $music_seconds s"
awk -v e="$elapsed" -v m="$music_seconds" 'BEGIN { d = e - m; exit !(d < 2 && d > -2) }' ||
  fail "the silent show ran $elapsed s, not within 2 s of the music's $music_seconds s"
echo "PASS: the silent show ended by itself after $elapsed s"
