# A private sound server for the tests: a PulseAudio daemon with its own
# runtime folder and socket, a null sink (44100 Hz, s16le, stereo) as its
# default sink, and ALSA's "default" routed to it. Source it, then:
#   pulse_start DIR     -> starts the daemon in DIR; exports PULSE_SERVER,
#                          PULSE_RUNTIME_PATH and ALSA_CONFIG_PATH; sets
#                          PULSE_PID
#   pulse_record FILE   -> records the sink's monitor as raw 16-bit stereo
#                          into FILE; sets PAREC_PID
#   pulse_start_stopped DIR -> as pulse_start, but the daemon is stopped
#                          (SIGSTOP) as soon as its socket is there: a
#                          client's connection is accepted and never
#                          answered; pulse_stop continues it
#   pulse_stop          -> stops the recorder, the silence player and the
#                          daemon by their ids
# It runs as root too (as CI does): the daemon is started in the foreground
# with -n, its own configuration, and HOME in DIR.

pulse_start() {
  local dir=$1 i
  pulse_launch "$dir"
  pulse_wait_for "$dir" 'pactl info >/dev/null 2>&1' || return 1
  # Silence played all along keeps the null sink running at a low latency,
  # as a sound card's sink runs: idle, it renders two seconds ahead, and a
  # stream that joins it waits that out. Zeros mixed in change no sample.
  # Ready once what was rendered ahead has played.
  pacat --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 /dev/zero 2>/dev/null &
  PACAT_PID=$!
  for i in $(seq 50); do
    pactl list sinks | awk '$1 == "Latency:" { exit !($2 < 50000) }' && return 0
    sleep 0.1
  done
  echo "pulse: the null sink stays behind" >&2
  return 1
}

pulse_start_stopped() {
  local dir=$1
  rm -f "$dir/native" # a killed daemon's socket stays behind
  pulse_launch "$dir"
  pulse_wait_for "$dir" '[ -S "$dir/native" ]' && kill -STOP "$PULSE_PID"
}

# Evaluates CONDITION every 20 ms for up to 10 s while the daemon lives;
# says why the daemon did not start when it does not hold.
pulse_wait_for() { # DIR CONDITION
  local i
  for i in $(seq 500); do
    eval "$2" && return 0
    kill -0 "$PULSE_PID" 2>/dev/null || break
    sleep 0.02
  done
  echo "pulse: the daemon did not start: $(tail -n 3 "$1/daemon.log")" >&2
  return 1
}

# Starts the daemon in DIR, its socket and ALSA's default exported; sets
# PULSE_PID.
pulse_launch() {
  local dir=$1
  mkdir -p "$dir/runtime" "$dir/home"
  chmod 700 "$dir/runtime"
  cat >"$dir/server.pa" <<EOF
load-module module-null-sink sink_name=zelvar_sink rate=44100 format=s16le channels=2
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
set-default-sink zelvar_sink
EOF
  cat >"$dir/alsa.conf" <<EOF
</usr/share/alsa/alsa.conf>
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF
  export PULSE_RUNTIME_PATH=$dir/runtime PULSE_SERVER=unix:$dir/native ALSA_CONFIG_PATH=$dir/alsa.conf
  # No X display and no D-Bus session for the daemon: it would try to start
  # a bus of its own through them.
  env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr -F "$dir/server.pa" >"$dir/daemon.log" 2>&1 &
  PULSE_PID=$!
}

pulse_record() {
  parec -d zelvar_sink.monitor --format=s16le --rate=44100 --channels=2 --raw --latency-msec=2000 >"$1" &
  PAREC_PID=$!
}

# The server dies at once, as a crashed one does; the recorder (if any) is
# left to pulse_stop.
pulse_kill() {
  kill -9 "$PULSE_PID"
  wait "$PULSE_PID" 2>/dev/null
  PULSE_PID=
}

pulse_stop() {
  # A stopped daemon would hold its clients' ends, and take no TERM.
  [ -n "${PULSE_PID:-}" ] && kill -CONT "$PULSE_PID" 2>/dev/null
  if [ -n "${PAREC_PID:-}" ]; then
    kill -INT "$PAREC_PID" 2>/dev/null
    wait "$PAREC_PID" 2>/dev/null
    PAREC_PID=
  fi
  if [ -n "${PACAT_PID:-}" ]; then
    kill "$PACAT_PID" 2>/dev/null
    wait "$PACAT_PID" 2>/dev/null
    PACAT_PID=
  fi
  if [ -n "${PULSE_PID:-}" ]; then
    kill "$PULSE_PID" 2>/dev/null
    wait "$PULSE_PID" 2>/dev/null
    PULSE_PID=
  fi
  return 0
}
