# The show's facts and the helpers the shell tests share. Source it with
# ZELVAR_FACTS naming the build's show_facts program (the tests' CMake files
# set it); `fail` must be defined first.

facts=$("${ZELVAR_FACTS:?ZELVAR_FACTS names show_facts of the build}") ||
  fail "cannot read the show's facts from $ZELVAR_FACTS"
eval "$facts"

# trace_rows FILE: "POSITION TIME" for each of the scene's trace lines
# ("Render called. timer=POSITION  fTime=TIME"), in order.
trace_rows() {
  awk '/^Render called\. timer=-?[0-9]+ +fTime=/ {
    split($0, a, "timer="); split($0, b, "fTime="); print a[2] + 0, b[2] + 0
  }' "$1"
}

# trace_count FILE: how many trace lines there are.
trace_count() {
  trace_rows "$1" | wc -l
}

# music_rate FILE [FROM]: "RATE LAST": the music position's pace against the
# show time (bytes a second, least squares over the frames from FROM seconds
# of show time on, 1 by default, so that start-up and the last frames'
# jitter weigh little) and the show time of the last frame.
music_rate() {
  trace_rows "$1" | awk -v from="${2:-1}" '
    { p = $1; t = $2; last = t; if (t >= from) { n++; st += t; sp += p; stt += t * t; stp += t * p } }
    END { rate = n > 1 ? (n * stp - st * sp) / (n * stt - st * st) : 0; printf "%.1f %.3f\n", rate, last }'
}

# check_music_rate WHAT FILE MUSIC_SECONDS TOLERANCE EARLY LATE: fails unless
# the music position ran at the PCM's byte rate within TOLERANCE (a fraction)
# and the last frame came between EARLY seconds before the music's end and
# LATE seconds after it.
check_music_rate() {
  local what=$1 file=$2 music=$3 tolerance=$4 early=$5 late=$6 rate last
  read -r rate last < <(music_rate "$file")
  printf '%s: music position %.0f bytes/s, last frame at %.3f s of %.3f s of music\n' "$what" "$rate" "$last" "$music"
  awk -v r="$rate" -v want="$pcm_bytes_per_second" -v tol="$tolerance" -v t="$last" -v l="$music" \
    -v early="$early" -v late="$late" \
    'BEGIN { exit !(r > want * (1 - tol) && r < want * (1 + tol) && t > l - early && t < l + late) }' ||
    fail "$what: the show does not follow the music"
}

# pcm_seconds BYTES: the length of that much PCM.
pcm_seconds() {
  awk -v b="$1" -v rate="$pcm_bytes_per_second" 'BEGIN { printf "%.3f", b / rate }'
}

# reference_decode MP3: the mpg123 program's decode, 16-bit stereo PCM on
# standard output, nothing skipped.
reference_decode() {
  mpg123 -q --no-gapless --no-infoframe --stereo -e s16 -s "$1"
}

# make_music SECONDS [SOX SYNTH ARGS...]: the music for a test in the current
# folder: barber.mp3, SECONDS of a synthesised signal (by default a sweep
# over pink noise) encoded at 128 kbit/s, and reference.pcm, its reference
# decode. Sets music_seconds to the decoded length.
make_music() {
  local seconds=$1
  shift
  [ $# -gt 0 ] || set -- sine 110-1760 pinknoise vol 0.4
  sox -R -n -r "$pcm_sample_rate" -c "$pcm_channels" -b 16 music.wav synth "$seconds" "$@" || fail "sox"
  lame --quiet -b 128 music.wav barber.mp3 || fail "lame"
  rm -f music.wav
  reference_decode barber.mp3 >reference.pcm || fail "mpg123"
  music_seconds=$(pcm_seconds "$(stat -c %s reference.pcm)")
}
