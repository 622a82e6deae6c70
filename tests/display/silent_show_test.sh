# The real program without a sound device, on a private small Xvfb, with 40 s
# of music made here: the music is still decoded, paced by the clock, so the
# trace lines' music position follows real time (within 0.5 %, where the
# 6 s piece of music_show_test cannot see a small drift) and the show ends by
# itself with status 0 as the music ends.
. "$(dirname "$0")/../support/x11lib.sh"
. "$(dirname "$0")/../../scripts/xvfb.sh"
[ -f "${FAKE_DSP_LIB:-}" ] || fail "no fake sound device library: '${FAKE_DSP_LIB:-}'"

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; xvfb_stop; rm -rf "$work"' EXIT
xvfb_start 640x480x24 || fail "no private Xvfb"
cd "$work"

make_music 40 sine 220-880 vol 0.3

# The fake device refuses to open, so the show is silent even where a real
# /dev/dsp exists.
DISPLAY=$XVFB_DISPLAY LD_PRELOAD=$FAKE_DSP_LIB FAKEDSP_REFUSE=open "$ZELVAR_BIN" >out.txt 2>err.txt &
pid=$!
limit=$(awk -v s="$music_seconds" 'BEGIN { printf "%d", s + 20 }')
wait_until "$limit" '! kill -0 "$pid" 2>/dev/null' || fail "still running $limit s after the start"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q '^Cannot open SOUND device\.\.\. silence suxx!$' out.txt || fail "no silence notice"

check_music_rate "silent show" out.txt "$music_seconds" 0.005 0.3 0.3
echo "PASS: the silent show followed the clock and ended with the music"
