# Shared by the whole-show tests; source it after x11lib.sh. Checks that the
# show folder the build made is complete and that the fake sound device, the
# frame timing library and the tool that sets sound against picture are
# there, and makes a scratch folder `work`.

show=${ZELVAR_SHOW_DIR:?ZELVAR_SHOW_DIR names the show folder}
[ -f "${FAKE_DSP_LIB:-}" ] || fail "no fake sound device library: '${FAKE_DSP_LIB:-}'"
[ -f "${FRAME_TIMES_LIB:-}" ] || fail "no frame timing library: '${FRAME_TIMES_LIB:-}'"
[ -x "${AV_OFFSET:-}" ] || fail "no av_offset tool: '${AV_OFFSET:-}'"
for f in zelvar "$show_archive" "$show_music"; do
  [ -f "$show/$f" ] || fail "the show folder $show has no $f"
done

rate=$pcm_bytes_per_second
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd) # the source tree
work=$(mktemp -d)
pid=
