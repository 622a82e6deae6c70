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

sox -n -r 44100 -c 2 -b 16 music.wav synth 40 sine 220-880 vol 0.3 || fail "sox"
lame --quiet -b 128 music.wav barber.mp3 || fail "lame"
music_bytes=$(mpg123 -q --no-gapless --no-infoframe --stereo -e s16 -s barber.mp3 | wc -c)
music_seconds=$(awk -v b="$music_bytes" 'BEGIN { printf "%.3f", b / 176400 }')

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

# Position against show time from 1 s on, and the show time of the last frame.
awk -F'[= ]+' -v music="$music_seconds" '/^Render called/ {
    timer = $4 + 0; t = $6 + 0
    if (t >= 1 && !t0) { t0 = t; p0 = timer }
    t1 = t; p1 = timer
  }
  END {
    rate = (p1 - p0) / (t1 - t0)
    printf "silent show: music position %.1f bytes/s, last frame at %.3f s of %.3f s of music\n", rate, t1, music
    exit !(rate > 176400 * 0.995 && rate < 176400 * 1.005 && t1 > music - 0.3 && t1 < music + 0.3)
  }' out.txt || fail "the silent show does not follow the music's clock"
echo "PASS: the silent show followed the clock and ended with the music"
