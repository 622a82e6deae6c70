# The real program with a short piece of music in its working directory:
# with the fake sound device it plays the music bit-exactly, its trace lines'
# music positions advance at the stream's byte rate, and it ends by itself
# with status 0 as the music ends; without a device it still ends by itself
# at about the music's length.
#   music_show_test.sh FAKE_DSP_LIBRARY
. "$(dirname "$0")/../support/x11lib.sh"
fake_dsp=$1
[ -f "$fake_dsp" ] || fail "no fake device library: $fake_dsp"

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

make_music 6
bytes=$(stat -c %s reference.pcm)
length=$music_seconds

# Runs the show until it ends by itself (or 30 s); sets status.
run_show() {
  "$@" "$ZELVAR_BIN" >out.txt 2>err.txt &
  pid=$!
  wait_until 30 '! kill -0 "$pid" 2>/dev/null' || fail "still running after 30 s (music: $length s)"
  wait "$pid"
  status=$?
  pid=
}

# The show time of the last frame.
last_time() { trace_rows out.txt | awk '{ t = $2 } END { print t + 0 }'; }

# --- With the fake device, playing in real time.
run_show env LD_PRELOAD="$fake_dsp" FAKEDSP_CAPTURE="$work/capture.pcm" FAKEDSP_LOG="$work/device.log"
[ "$status" -eq 0 ] || fail "exit status $status with the device"
grep -q '^DSP.outburst=4096$' out.txt || fail "no block size line"
cmp -s capture.pcm reference.pcm || fail "captured PCM ($(stat -c %s capture.pcm) bytes) differs from the reference ($bytes)"
[ "$(trace_count out.txt)" -ge 10 ] || fail "only $(trace_count out.txt) frames"

# The music position runs ahead of the sound by the device's queue (65536
# bytes, 0.37 s): the show ends when the last frame is decoded.
end=$(last_time)
awk -v e="$end" -v l="$length" 'BEGIN { exit !(e > l - 1.0 && e < l + 0.3) }' ||
  fail "show ended at $end s, music is $length s"

# Positions against show time from 1 s to the end: the stream's byte rate.
check_music_rate "with device" out.txt "$length" 0.05 1.0 0.3
echo "with device: ended at $end s of $length s music, capture identical"

# --- Without a device: the silent show follows the clock all the same.
run_show env
[ "$status" -eq 0 ] || fail "exit status $status in the silent show"
grep -q '^Cannot open SOUND device... silence suxx!$' out.txt || fail "no silence notice"
grep -q "^Can't open /dev/dsp!$" err.txt || fail "no device message: $(cat err.txt)"
end=$(last_time)
awk -v e="$end" -v l="$length" 'BEGIN { exit !(e > l - 0.3 && e < l + 0.3) }' ||
  fail "silent show ended at $end s, music is $length s"
echo "PASS: silent show ended at $end s of $length s music"
