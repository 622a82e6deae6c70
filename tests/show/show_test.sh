# The whole show, played by the unchanged program from the show folder the
# build made, with the fake sound device, on a private 1280x720 Xvfb (the
# size sound and picture are timed for): it ends by itself with status 0,
# the device receives exactly the reference decode of the music, every phase
# begins in the first frame whose music position passes its threshold,
# screenshots taken in each phase show what the phase should, each flash of
# the beat sections is shown when its kick is heard, and each phase change
# when its crash is (medians, and each change, within 45 ms: a loose bound
# for a loaded machine, for a picture shown late widened by what slower
# frames than the reference's cost; not judged when the frames come at less
# than two thirds of the reference's rate; bench/av_offset.sh measures).
. "$(dirname "$0")/../support/x11lib.sh"
. "$(dirname "$0")/showlib.sh"
. "$src/scripts/xvfb.sh"

trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; xvfb_stop; rm -rf "$work"' EXIT
xvfb_start 1280x720x24 || fail "no private Xvfb"
export DISPLAY=$XVFB_DISPLAY

# The reference: the music decoded by the mpg123 program. The piece keeps
# its headroom: no sample reaches full scale.
reference_decode "$show/$show_music" >"$work/ref.pcm" ||
  fail "mpg123 cannot decode barber.mp3"
ref_bytes=$(stat -c %s "$work/ref.pcm")
peak=$(sox -t raw -r "$pcm_sample_rate" -e signed -b 16 -c "$pcm_channels" "$work/ref.pcm" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
awk -v p="$peak" 'BEGIN { exit !(p > 0.5 && p < 0.999) }' || fail "music peak $peak: clipped or nearly silent"
music_seconds=$(pcm_seconds "$ref_bytes")
echo "music: $ref_bytes bytes of PCM, $music_seconds s, peak $peak of full scale"

capture=$work/capture.pcm
: >"$capture"
# The device notes when each byte will be heard, and a preloaded library
# when each frame is shown, with its sky's colour.
(cd "$show" && LD_PRELOAD=$FAKE_DSP_LIB:$FRAME_TIMES_LIB FAKEDSP_CAPTURE=$capture FAKEDSP_HEARD=$work/heard \
  ZELVAR_FRAMES=$work/frames exec ./zelvar >"$work/out.txt" 2>"$work/err.txt") &
pid=$!

# The device's capture grows as the music is played: the music position a
# listener hears, to time the screenshots by.
captured() { stat -c %s "$capture" 2>/dev/null || echo 0; }
at_music() {
  local bytes
  bytes=$(awk -v s="$1" -v r=$rate 'BEGIN { printf "%d", s * r }')
  wait_until 400 "[ \$(captured) -ge $bytes ] || ! kill -0 $pid 2>/dev/null"
  kill -0 "$pid" 2>/dev/null || fail "the show ended before music second $1"
}
shot() { import -window root "$work/$1.png" && cp "$work/$1.png" "$ZELVAR_ARTIFACTS/show-$1.png"; }

# Colour of one screen pixel, as "R G B" from 0 to 255, at fractions of the
# screen's width and height; mean brightness (0..1) of a region likewise.
read -r sw sh < <(screen_size | tr x ' ')
px() { awk -v f="$1" -v s="$2" 'BEGIN { print int(f * s) }'; }
pixel() {
  local x y
  x=$(px "$2" "$sw")
  y=$(px "$3" "$sh")
  convert "$work/$1.png" -format "%[fx:int(255*p{$x,$y}.r+0.5)] %[fx:int(255*p{$x,$y}.g+0.5)] %[fx:int(255*p{$x,$y}.b+0.5)]" info:
}
region_mean() { # name x0 y0 x1 y1 (fractions) -> "R G B" means, 0..255
  local x0 y0 w h
  x0=$(awk -v f="$2" -v s="$sw" 'BEGIN{print int(f*s)}')
  y0=$(awk -v f="$3" -v s="$sh" 'BEGIN{print int(f*s)}')
  w=$(awk -v a="$2" -v b="$4" -v s="$sw" 'BEGIN{print int((b-a)*s)}')
  h=$(awk -v a="$3" -v b="$5" -v s="$sh" 'BEGIN{print int((b-a)*s)}')
  convert "$work/$1.png" -crop "${w}x${h}+${x0}+${y0}" +repage -format "%[fx:int(255*mean.r)] %[fx:int(255*mean.g)] %[fx:int(255*mean.b)]" info:
}
# region_is NAME X0 Y0 X1 Y1 CONDITION: the region's mean colour meets the
# awk condition on r, g and b; prints the mean colour when it does not.
region_is() {
  local r g b
  read -r r g b < <(region_mean "$1" "$2" "$3" "$4" "$5")
  awk -v r="$r" -v g="$g" -v b="$b" "BEGIN { exit !($6) }" || { echo "$r $g $b"; return 1; }
}
# The sky: the top row, sampled at five places (one convert run); prints how
# many of them meet the awk condition on r, g and b.
sky_matches() { # name condition
  local fmt="" x xs y
  y=$(px 0.005 "$sh")
  for x in 0.02 0.25 0.5 0.75 0.98; do
    xs=$(px "$x" "$sw")
    fmt+="%[fx:int(255*p{$xs,$y}.r+0.5)] %[fx:int(255*p{$xs,$y}.g+0.5)] %[fx:int(255*p{$xs,$y}.b+0.5)]\n"
  done
  convert "$work/$1.png" -format "$fmt" info: | awk "{ r = \$1; g = \$2; b = \$3; if ($2) n++ } END { print n + 0 }"
}

wait_until 30 '[ -n "$(zelvar_window)" ]' || fail "no window appeared"

# The dark opening: black sky; the ground lit near the camera; the tree, a
# single column until the sky opens, growing at the centre.
at_music 37
shot opening
[ "$(sky_matches opening 'r < 6 && g < 6 && b < 6')" -ge 4 ] || fail "opening: the sky is not black"
mean=$(region_is opening 0.3 0.88 0.7 1 'g > 20 && g > b') || fail "opening: no ground in the foreground ($mean)"
mean=$(region_is opening 0.495 0.4 0.505 0.8 'r + g + b > 60') || fail "opening: no tree at the centre ($mean)"

# The sky glows: a dim blue-green, brightness 0.1.
at_music 58
shot glow
[ "$(sky_matches glow 'r < 6 && g >= 14 && g <= 26 && b >= 19 && b <= 31 && b > g')" -ge 3 ] ||
  fail "glow: the sky is not the dim glow ($(pixel glow 0.02 0.005))"

# The open sky: full brightness (0, 0.8, 1).
at_music 85
shot open
[ "$(sky_matches open 'r < 4 && g >= 200 && g <= 208 && b >= 250')" -ge 3 ] ||
  fail "open: the sky is not (0, 204, 255) ($(pixel open 0.02 0.005))"

# The beat: the sky black or grey (flashing), never blue again, where the
# lens sprites and the foliage leave it to be seen; the foliage glows green at
# the centre.
blue_sky='b > g + 20 && b > r + 60'
at_music 100
shot beat
[ "$(sky_matches beat "$blue_sky")" -eq 0 ] || fail "beat: the sky is still blue ($(pixel beat 0.02 0.005))"
mean=$(region_is beat 0.35 0.2 0.65 0.6 'g > b + 15 && g > 60') || fail "beat: no glowing foliage at the centre ($mean)"

# A flash: the sky grey on every beat from 116.5 s, for 0.2 s of each 0.44 s.
# Shots until one catches it; the tries are kept when none does.
at_music 120
flash=
for i in $(seq 30); do
  shot flash-try
  if [ "$(sky_matches flash-try 'r == g && g == b && r > 60')" -ge 3 ]; then
    flash=$(pixel flash-try 0.02 0.005)
    mv "$work/flash-try.png" "$work/flash.png"
    cp "$work/flash.png" "$ZELVAR_ARTIFACTS/show-flash.png"
    break
  fi
  mv "$ZELVAR_ARTIFACTS/show-flash-try.png" "$ZELVAR_ARTIFACTS/show-flash-try-$i.png"
  sleep "0.0$((i % 4 * 3))"
done
[ -n "$flash" ] || fail "flash: no grey sky in 30 screenshots on the beat (kept as show-flash-try-*.png)"
rm -f "$ZELVAR_ARTIFACTS"/show-flash-try*.png

# The second beat section: the waves; the sky grey or black.
at_music 150
shot waves
[ "$(sky_matches waves "$blue_sky")" -eq 0 ] || fail "waves: the sky is blue ($(pixel waves 0.02 0.005))"
mean=$(region_is waves 0 0 1 0.5 'r + g + b > 3') || fail "waves: nothing lit in the upper half ($mean)"

# The end: black from 29 s after the end phase began until the music ends
# and the program with it. Shots until it ends; the last one taken while it
# still ran is the one checked (the frame on screen may lag the music).
at_music 215.3
for i in $(seq 20); do
  import -window root "$work/end-try.png" 2>/dev/null || break
  kill -0 "$pid" 2>/dev/null || break
  mv "$work/end-try.png" "$work/end.png"
done
[ -f "$work/end.png" ] || fail "end: no screenshot before the show ended"
cp "$work/end.png" "$ZELVAR_ARTIFACTS/show-end.png"
mean=$(region_is end 0 0 1 1 'r + g + b <= 3') || fail "end: the picture is not black ($mean)"

# It ends by itself, with status 0, soon after the music.
wait_until 60 '! kill -0 "$pid" 2>/dev/null' || fail "still running a minute after the music"
wait "$pid"
status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status"

# The device got exactly the reference decode.
cmp "$capture" "$work/ref.pcm" || fail "captured PCM ($(captured) bytes) differs from the reference decode ($ref_bytes bytes)"

# The phases, from the trace lines: each begins in the first frame whose music
# position passes its threshold; the show times between them follow the music.
trace_rows "$work/out.txt" | awk -v rate=$rate -v thresholds="$show_thresholds" '
  {
    timer = $1; t = $2
    if (timer < last_timer) bad = "music position went back at frame " n
    for (i = 1; i <= 6; i++) if (!(i in start) && timer > thr[i]) { start[i] = t; frame[i] = n; before[i] = last_timer; before_t[i] = last_t }
    last_timer = timer; last_t = t; n++
  }
  BEGIN {
    split(thresholds, thr, " ")
    split("timefeny timenyil timeindul beat-every timeindul2 timevege", name, " ")
  }
  END {
    if (bad) { print bad; exit 1 }
    for (i = 1; i <= 6; i++) {
      if (!(i in start)) { print name[i] " never began"; exit 1 }
      printf "%-10s threshold %8d (music %7.3f s): first frame %6d, fTime %8.3f (previous frame: timer %d, fTime %.3f)\n",
        name[i], thr[i], thr[i] / rate, frame[i], start[i], before[i], before_t[i]
    }
    # Show time and music stay in step: each threshold was crossed between
    # the frame before and the first frame past it, so its offset (show time
    # minus music time) lies in that interval; these intervals agree on one
    # offset, within 0.15 s, from the first phase to the last.
    for (i = 1; i <= 6; i++) {
      lo = before_t[i] - thr[i] / rate; hi = start[i] - thr[i] / rate
      if (i == 1 || lo > maxlo) maxlo = lo
      if (i == 1 || hi < minhi) minhi = hi
    }
    printf "white frames: %d, %d, %d\n", frame[3], frame[5], frame[6]
    printf "offset of show time to music: %.3f to %.3f s; %d frames, last fTime %.3f\n", minhi, maxlo, n, last_t
    if (maxlo - minhi > 0.15) exit 1
    for (i = 1; i <= 6; i++) if (start[i] < thr[i] / rate - 1.5 || start[i] > thr[i] / rate + 0.5) exit 1
  }' >"$work/phases.txt"
phases_ok=$?
cat "$work/phases.txt"
cp "$work/phases.txt" "$ZELVAR_ARTIFACTS/show-phases.txt"
[ "$phases_ok" -eq 0 ] || fail "phase starts do not follow the music"
if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi

# Sound and picture in step: the kicks found in the PCM played, as they were
# heard, against the flashes as they were shown.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Slower frames than the reference's show the picture later (the flashes by
# twice the difference on average): a picture shown late is allowed that
# much more. A machine too busy to draw a beat section's frames within one
# and a half times the reference's 30 ms makes its flashes late by its load:
# that is said, and the bound then not applied.
"$AV_OFFSET" --limit 45 --slow 45 --trace "$work/out.txt" "$capture" "$work/heard" "$work/frames" \
  >"$work/av_offset.txt"
offset_ok=$?
cp "$work/av_offset.txt" "$ZELVAR_ARTIFACTS/show-av-offset.txt"
sed -n '/^phase /,$p' "$work/av_offset.txt"
in_step="sound and picture in step"
if grep -q 'not judged' "$work/av_offset.txt"; then
  in_step="sound against picture not judged: frames too slow on this machine"
  echo "WARNING: $in_step"
fi
[ "$offset_ok" -eq 0 ] || fail "sound and picture apart (flashes and changes: $ZELVAR_ARTIFACTS/show-av-offset.txt)"
echo "PASS: the whole show, $music_seconds s of music, flash sky $flash, $in_step"
