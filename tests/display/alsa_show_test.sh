# The real program without /dev/dsp (the fake device refuses to open) playing
# through ALSA, on a private Xvfb, with a short piece of music made here:
#   - into a private sound server (PulseAudio, null sink recorded from its
#     monitor): the recording holds the mpg123 program's decode sample for
#     sample over at least 90 % of its length, the trace lines' music
#     position advances at the PCM's byte rate (within 1 %), the program
#     ends by itself with status 0 as the music ends, and the lead (pipe plus
#     ALSA's delay, sampled by the bridge) stays at the lead within a
#     frame;
#   - the server killed in the middle: the show goes on silent and still
#     ends with the music, with one line saying the sound was lost;
#   - an ALSA default that cannot open: the silent show, with the ALSA line
#     and the silence notice.
#   alsa_show_test.sh PCM_MATCH
. "$(dirname "$0")/../support/x11lib.sh"
. "$(dirname "$0")/../../scripts/xvfb.sh"
. "$(dirname "$0")/../support/pulse.sh"
pcm_match=$1
[ -x "$pcm_match" ] || fail "no pcm_match: '$pcm_match'"
[ -f "${FAKE_DSP_LIB:-}" ] || fail "no fake sound device library: '${FAKE_DSP_LIB:-}'"
command -v pulseaudio >/dev/null || fail "no pulseaudio (scripts/install-deps installs it)"

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; pulse_stop; xvfb_stop; rm -rf "$work"' EXIT
xvfb_start 640x480x24 || fail "no private Xvfb"
cd "$work"

# Starts the show with no /dev/dsp; sets pid.
start_show() {
  DISPLAY=$XVFB_DISPLAY LD_PRELOAD=$FAKE_DSP_LIB FAKEDSP_REFUSE=open "$@" "$ZELVAR_BIN" >out.txt 2>err.txt &
  pid=$!
}

# Waits for the show to end by itself (or 30 s); sets status.
wait_show() {
  wait_until 30 '! kill -0 "$pid" 2>/dev/null' || fail "still running after 30 s (music: $music_seconds s)"
  wait "$pid"
  status=$?
  pid=
}

# The show ends as its last frame is decoded, which runs ahead of the sound
# by the lead (0.37 s). The position moves a frame at a time and the lead
# swings by a page, so the pace is held to 1 %.
check_timing() { # WHAT
  check_music_rate "$1" out.txt "$music_seconds" 0.01 1.0 0.3
}

# --- Into the sound server.
make_music 8
pulse_start "$work/server" || fail "no sound server"
pulse_record recording.pcm
sleep 0.3
start_show env ZELVAR_SOUND_LEAD_LOG="$work/lead.txt"
# The pump's SIGALRM runs on the main thread only: every other thread (the
# bridge's, the sound server plugin's, the renderer's) blocks it.
sleep 1.5
for task in /proc/"$pid"/task/*; do
  [ "${task##*/}" = "$pid" ] && continue
  blocked=$(awk '$1 == "SigBlk:" { print $2 }' "$task/status" 2>/dev/null) || continue
  [ -z "$blocked" ] && continue
  (( (16#$blocked >> 13) & 1 )) || fail "thread $(cat "$task/comm") does not block SIGALRM (SigBlk $blocked)"
done
grep -qx 'zelvar-sound' /proc/"$pid"/task/*/comm || fail "no bridge thread"
wait_show
sleep 1 # the recorder's last data
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status: $(cat err.txt)"
grep -Eq '^ALSA\.device=default period=[0-9]+ buffer=[0-9]+ frames$' out.txt || fail "no ALSA device line"
! grep -q 'silence suxx' out.txt || fail "silent although ALSA played"
[ "$(cat err.txt)" = "Can't open /dev/dsp!" ] || fail "unexpected messages: $(cat err.txt)"
check_timing "sound server"

match=$("$pcm_match" reference.pcm recording.pcm) || fail "the recording holds nothing of the music"
echo "recording: $match"
read -r _ _ _ longest _ _ _ frames _ <<<"$match"
awk -v l="$longest" -v n="$frames" 'BEGIN { exit !(l >= 0.9 * n) }' ||
  fail "the recording holds only $longest of $frames frames sample for sample"

# The lead once playback runs: from the first sample that reaches it to the
# last, after which the pump has decoded the last frame and the queue drains.
awk -v want="$pcm_lead_bytes" -v frame="$pcm_frame_bytes" '{ lead[NR] = $2 + $3 }
  END {
    for (i = 1; i <= NR; i++) if (lead[i] >= want - frame) { if (!first) first = i; last = i }
    for (i = first; i <= last; i++) print lead[i]
  }' lead.txt | sort -n >leads.txt
awk -v want="$pcm_lead_bytes" -v frame="$pcm_frame_bytes" '{ v[NR] = $1; if ($1 >= want - frame && $1 <= want + frame) within++ }
  END {
    n = NR; median = v[int((n + 1) / 2)]
    printf "lead: median %d min %d max %d bytes over %d samples, %.1f %% within a frame of %d\n",
      median, v[1], v[n], n, 100 * within / n, want
    exit !(n >= 100 && median >= want - frame && median <= want + frame && within >= 0.95 * n)
  }' leads.txt || fail "the lead is not kept at $pcm_lead_bytes bytes"

# --- The sound server goes away in the middle.
pulse_start "$work/server2" || fail "no sound server"
start_show env
sleep 2
kill -9 "$PULSE_PID"
wait "$PULSE_PID" 2>/dev/null
PULSE_PID=
wait_show
[ "$status" -eq 0 ] || fail "exit status $status after the server went away"
grep -q '^ALSA\.device=default ' out.txt || fail "no ALSA device line"
[ "$(grep -c 'the sound was lost' err.txt)" -eq 1 ] || fail "no single lost-sound line: $(cat err.txt)"
[ "$(wc -l <err.txt)" -eq 2 ] || fail "unexpected messages: $(cat err.txt)"
check_timing "server gone"

# --- No ALSA device at all.
make_music 3
start_show env ALSA_CONFIG_PATH="$(dirname "$0")/../support/no_alsa_device.conf"
wait_show
[ "$status" -eq 0 ] || fail "exit status $status without ALSA"
grep -q '^Cannot open SOUND device\.\.\. silence suxx!$' out.txt || fail "no silence notice"
! grep -q '^ALSA\.device' out.txt || fail "an ALSA device line without ALSA"
grep -q "^Can't open /dev/dsp!$" err.txt || fail "no device message"
grep -Eq '^ALSA default: cannot open it for playback: .+$' err.txt || fail "no ALSA line: $(cat err.txt)"
[ "$(wc -l <err.txt)" -eq 2 ] || fail "unexpected messages: $(cat err.txt)"
check_timing "no ALSA device"
echo "PASS: played through ALSA, kept the lead, and survived the sound server's end"
