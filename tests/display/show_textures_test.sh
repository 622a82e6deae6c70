# The real program with the show's five textures (made by texgen, stored by
# pak: JPEGs plain, RAW images packed): each is found in the archive, decoded
# and built in the order the scene asks for them, and the picture is
# textured, which a run without the archive is not.
#   show_textures_test.sh TEXGEN PAK
. "$(dirname "$0")/../support/x11lib.sh"
texgen=$1 pak=$2
[ -x "$texgen" ] && [ -x "$pak" ] || fail "tools not built: $texgen $pak"

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$texgen" "$work/stage" >/dev/null || fail "texgen"
mkdir "$work/show" "$work/bare"
"$pak" create "$work/show/zelvar.pak" "$work/stage" >/dev/null || fail "pak create"

# Runs the program in DIR for a few hundred frames, screenshots it, ends it
# with Escape (which flushes its output).
run_in() {
  cd "$work/$1"
  "$ZELVAR_BIN" >out.txt 2>err.txt &
  pid=$!
  wait_until 30 '[ -n "$(zelvar_window)" ]' || fail "$1: no window"
  wait_until 30 '[ "$(trace_count out.txt)" -ge 100 ]' ||
    fail "$1: no frames"
  import -window root "$ZELVAR_ARTIFACTS/show-textures-$1.png" || fail "$1: no screenshot"
  xdotool key --window "$(zelvar_window)" Escape
  wait_until 5 '! kill -0 "$pid" 2>/dev/null' || fail "$1: still running after Escape"
  wait "$pid" || fail "$1: exit status $?"
  pid=
}

run_in show
# The texture lines in order: the scene asks for trunk, lens, talaj, lomb, zu2.
grep -E "^(Texture|GL_MAX_TEXTURE_SIZE|Putting)" out.txt >textures.txt
expected=$(
  id=0
  while IFS='|' read -r name image side; do
    id=$((id + 1))
    printf "Texture 'maps/%s': %s\nGL_MAX_TEXTURE_SIZE=N\nPutting RGB texture %sx%s, id=%d, neg=512\n" \
      "$name" "$image" "$side" "$side" "$id"
  done <<'LIST'
trunk|JPG  512 x 512 x 24|512
lens|RAW  xs=256  ys=256  cols=256|256
talaj|JPG  512 x 512 x 24|512
lomb|RAW  xs=256  ys=256  cols=0|256
zu2|JPG  256 x 256 x 24|256
LIST
)
got=$(sed -E 's/^GL_MAX_TEXTURE_SIZE=[0-9]+$/GL_MAX_TEXTURE_SIZE=N/' textures.txt)
[ "$got" = "$expected" ] || fail "texture lines differ:
$got"
grep -q '^AFS Init: PAK contains 5 files\.$' out.txt || fail "archive not mounted"

run_in bare
[ "$(grep -c "File not found!" out.txt)" -eq 5 ] || fail "bare: expected five missing images"

# Texture detail shows as many more distinct colours in the picture.
with=$(convert "$ZELVAR_ARTIFACTS/show-textures-show.png" -format %k info:)
without=$(convert "$ZELVAR_ARTIFACTS/show-textures-bare.png" -format %k info:)
echo "distinct colours: $with textured, $without untextured"
[ "$with" -gt $((2 * without + 1000)) ] || fail "picture does not look textured: $with colours against $without"
