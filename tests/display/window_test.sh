# The real program on an X display, without data or a sound device: its
# start-up lines, its frames, the keys, and the full-screen window.
. "$(dirname "$0")/../support/x11lib.sh"

work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

"$ZELVAR_BIN" >out.txt 2>err.txt &
pid=$!

wait_until 30 '[ -n "$(zelvar_window)" ]' || fail "no window appeared"
wid=$(zelvar_window)
# Output is block-buffered in a file: wait until plenty of frames are flushed.
wait_until 30 '[ "$(trace_count out.txt)" -ge 200 ]' || fail "no frames rendered: $(trace_count out.txt) trace lines"

# Full screen: the window covers the whole screen.
read -r w h < <(xdotool getwindowgeometry --shell "$wid" | awk -F= '/WIDTH/ {w=$2} /HEIGHT/ {h=$2} END {print w, h}')
[ "${w}x${h}" = "$(screen_size)" ] || fail "window is ${w}x${h}, screen is $(screen_size)"
import -window root "$ZELVAR_ARTIFACTS/window-fullscreen.png" || fail "no screenshot"

# Another key changes nothing: the show keeps running and rendering.
before=$(trace_count out.txt)
xdotool key --window "$wid" a space Return
sleep 1
kill -0 "$pid" 2>/dev/null || fail "another key ended the show"
wait_until 10 '[ "$(trace_count out.txt)" -gt "$before" ]' || fail "frames stopped after another key"

# Escape ends it with status 0 within a second.
xdotool key --window "$wid" Escape
wait_until 1 '! kill -0 "$pid" 2>/dev/null' || fail "still running a second after Escape"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after Escape"

# Start-up lines: banner, blank line, identification lines, the silence notice.
mapfile -t lines < out.txt
[ -n "${lines[0]}" ] && [ -n "${lines[1]}" ] && [ -z "${lines[2]}" ] || fail "banner: ${lines[*]:0:3}"
expected=(GL_VERSION GL_EXTENSIONS GL_RENDERER GL_VENDOR GLU_VERSION GLU_EXTENSIONS GLUT_API_VERSION)
for i in "${!expected[@]}"; do
  [[ "${lines[3 + i]}" == "${expected[i]}: "* ]] || fail "line $((4 + i)) is '${lines[3 + i]:0:60}', expected ${expected[i]}"
done
[ "${lines[9]}" = "GLUT_API_VERSION: 3" ] || fail "GLUT_API_VERSION line: ${lines[9]}"
[[ "${lines[5]}" == *llvmpipe* ]] || fail "not rendered by llvmpipe: ${lines[5]}"
[ "${lines[10]}" = "Cannot open SOUND device... silence suxx!" ] || fail "no silence notice: ${lines[10]}"

# Every frame's trace line, with a show time that never decreases.
trace_rows out.txt | awk '{ if ($2 < last) bad = 1; last = $2; n++ } END { exit (n < 200 || bad) }' ||
  fail "trace lines missing or show time decreasing"
echo "PASS: $(trace_count out.txt) frames, window ${w}x${h}"
