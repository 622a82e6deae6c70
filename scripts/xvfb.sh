# Starts and stops a private virtual X server. Source it, then:
#   xvfb_start [WxHxD]  -> sets XVFB_DISPLAY (":N") and XVFB_PID
#   xvfb_stop           -> stops the server by its process id
# A display number is free when it has neither a lock nor a socket; if a
# server started by someone else takes it first, the next number is tried.

xvfb_start() {
  local geometry=${1:-1920x1080x24} n i
  for n in $(seq 70 170); do
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    Xvfb ":$n" -screen 0 "$geometry" -nolisten tcp -noreset >/dev/null 2>&1 &
    XVFB_PID=$!
    for i in $(seq 100); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        XVFB_DISPLAY=":$n"
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
  done
  echo "xvfb: no display could be started" >&2
  return 1
}

xvfb_stop() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=
  fi
  return 0
}
