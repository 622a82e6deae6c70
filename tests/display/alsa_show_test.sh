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
#   - a server that takes no sound (its sink suspended before start-up, or
#     the server stopped in the middle): one line says so, the show goes on
#     and ends with the music, and the sound comes back when the server
#     takes sound again; Escape ends the show within two seconds while the
#     server is stopped;
#   - a server stopped before start-up: the show starts after a second
#     without it, its music position runs by the clock, Escape ends it
#     within two seconds and so does the music's end; when the server is
#     continued the sound comes in; a reconnection to a stopped server
#     holds nothing either;
#   - the server killed and a new one started in its place: the sound comes
#     back through the new one;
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
pulse_kill
wait_show
[ "$status" -eq 0 ] || fail "exit status $status after the server went away"
grep -q '^ALSA\.device=default ' out.txt || fail "no ALSA device line"
[ "$(grep -c 'the sound was lost' err.txt)" -eq 1 ] || fail "no single lost-sound line: $(cat err.txt)"
[ "$(wc -l <err.txt)" -eq 2 ] || fail "unexpected messages: $(cat err.txt)"
check_timing "server gone"

# A show whose sound stopped for a while: the music position went on by the
# clock and jumped by the lead when the sound came back, so only its end is
# checked: the last frame as the music ends.
check_end() { # WHAT
  local last
  read -r _ last < <(music_rate out.txt)
  printf '%s: last frame at %.3f s of %.3f s of music\n' "$1" "$last" "$music_seconds"
  awk -v t="$last" -v l="$music_seconds" 'BEGIN { exit !(t > l - 1.0 && t < l + 0.3) }' ||
    fail "$1: the show does not end with the music"
}

# The recording holds at least FRACTION of the music sample for sample.
check_recording() { # WHAT FRACTION
  local match longest frames
  match=$("$pcm_match" reference.pcm recording.pcm) || fail "$1: the recording holds nothing of the music"
  echo "$1: recording $match"
  read -r _ _ _ longest _ _ _ frames _ <<<"$match"
  awk -v l="$longest" -v n="$frames" -v f="$2" 'BEGIN { exit !(l >= f * n) }' ||
    fail "$1: the recording holds only $longest of $frames frames sample for sample"
}

# Lines on standard error: the device's, then the given ones in order.
check_errors() { # WHAT LINE...
  local what=$1 want
  shift
  want=$(printf '%s\n' "Can't open /dev/dsp!" "$@")
  [ "$(cat err.txt)" = "$want" ] || fail "$what: unexpected messages: $(cat err.txt)"
}

stuck_line='ALSA default: the sound server takes no sound; the show goes on silent until it does'
again_line='ALSA default: the sound server takes sound again'
make_music 6

# --- The sink suspended before start-up, taken back 2 s in.
pulse_start "$work/server3" || fail "no sound server"
pactl suspend-sink zelvar_sink 1 || fail "cannot suspend the sink"
pulse_record recording.pcm
start_show env
sleep 2
pactl suspend-sink zelvar_sink 0 || fail "cannot resume the sink"
wait_show
sleep 1
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a suspended sink"
check_errors "suspended sink" "$stuck_line" "$again_line"
check_end "suspended sink"
check_recording "suspended sink" 0.4

# --- The server stopped 2 s in, continued 2 s later.
pulse_start "$work/server4" || fail "no sound server"
pulse_record recording.pcm
start_show env
sleep 2
kill -STOP "$PULSE_PID"
sleep 2
kill -CONT "$PULSE_PID"
wait_show
sleep 1
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a stopped server"
check_errors "stopped server" "$stuck_line" "$again_line"
check_end "stopped server"
check_recording "stopped server" 0.2

# Escape on the show's window: the show must end within two seconds.
escape_ends_show() { # WHAT
  DISPLAY=$XVFB_DISPLAY xdotool key --window "$(DISPLAY=$XVFB_DISPLAY zelvar_window)" Escape
  wait_until 2 '! kill -0 "$pid" 2>/dev/null' || fail "$1: still running 2 s after Escape"
  wait "$pid"
  pid=
}

# --- Escape while the server is stopped.
pulse_start "$work/server5" || fail "no sound server"
start_show env
sleep 2
kill -STOP "$PULSE_PID"
sleep 1
escape_ends_show "server stopped"
pulse_stop

# A server stopped before start-up answers no open: the show starts after a
# second without it, its music paced by the clock, and the sound comes in
# if the server answers at last.
mute_line='ALSA default: the sound server does not answer; the show starts silent until it does'
late_line='ALSA default: the sound server answers at last; so does the sound'
closed_line='ALSA default: the sound server does not answer; the output is closed without it'

# The music position ran at the PCM's byte rate (within 2 %) once the
# output was given up on.
check_clock_pace() { # WHAT
  local rate
  read -r rate _ < <(music_rate out.txt 1.5)
  printf '%s: music position %.0f bytes/s\n' "$1" "$rate"
  awk -v r="$rate" -v want="$pcm_bytes_per_second" 'BEGIN { exit !(r > want * 0.98 && r < want * 1.02) }' ||
    fail "$1: the music position does not follow the clock"
}

# --- Stopped before start-up; Escape.
pulse_start "$work/server7" || fail "no sound server"
kill -STOP "$PULSE_PID"
start_show env
sleep 4
escape_ends_show "stopped before start-up"
pulse_stop
check_clock_pace "stopped before start-up"
! grep -q '^ALSA\.device' out.txt || fail "stopped before start-up: an ALSA device line"

# --- Stopped before start-up, to the music's end.
pulse_start "$work/server8" || fail "no sound server"
kill -STOP "$PULSE_PID"
start_show env
wait_show
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a server stopped before start-up"
check_errors "stopped to the end" "$mute_line" "$closed_line"
check_end "stopped to the end"

# --- Stopped before start-up, continued once the music runs by the clock
# (a second after the open is given up on, with a margin; the music starts
# then too). An open that completes sooner only starts the music late.
pulse_start "$work/server9" || fail "no sound server"
pulse_record recording.pcm
sleep 0.3
kill -STOP "$PULSE_PID"
start_show env
wait_until 10 'grep -qxF "$mute_line" err.txt' || fail "continued after start-up: the open was not given up on"
sleep 2.5
kill -CONT "$PULSE_PID"
wait_show
sleep 1
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a server continued after start-up"
check_errors "continued after start-up" "$mute_line" "$late_line"
grep -Eq '^ALSA\.device=default period=[0-9]+ buffer=[0-9]+ frames$' out.txt ||
  fail "continued after start-up: no ALSA device line"
check_end "continued after start-up"
check_recording "continued after start-up" 0.2

# --- The server killed 2 s in and a new one that is stopped started in its
# place: the bridge's reconnection waits on it, the show goes on by the
# clock and ends with its music.
pulse_start "$work/server10" || fail "no sound server"
start_show env
sleep 2
pulse_kill
pulse_start_stopped "$work/server10" || fail "no second sound server"
wait_show
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a stopped server in place of a lost one"
grep -q 'the sound was lost' err.txt || fail "stopped in place: no lost-sound line: $(cat err.txt)"
check_end "stopped in place"

# --- The server killed 2 s in and a new one started in its place (which
# takes a second or two, and the bridge looks for it once a second).
make_music 10
pulse_start "$work/server6" || fail "no sound server"
start_show env
sleep 2
pulse_kill
pulse_start "$work/server6" || fail "no second sound server"
pulse_record recording.pcm
wait_show
sleep 1
pulse_stop
[ "$status" -eq 0 ] || fail "exit status $status with a restarted server"
grep -q 'the sound was lost' err.txt || fail "restarted server: no lost-sound line: $(cat err.txt)"
grep -q '^ALSA default: a sound server is back; so is the sound$' err.txt ||
  fail "restarted server: no line for the new server: $(cat err.txt)"
check_end "restarted server"
check_recording "restarted server" 0.2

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
echo "PASS: played through ALSA, kept the lead, and survived the sound server's end, stops and restart"
