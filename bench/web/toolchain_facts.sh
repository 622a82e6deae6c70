#!/usr/bin/env bash
# The facts about the browser toolchain that the web build rests on, each
# checked on its own:
#  - the scene's modules linked with the legacy GL emulation alone: the
#    names left undefined (the desktop's own main, demo-lin.cpp, which the
#    browser build does not compile, would add gluGetString);
#  - the emulation alone, in headless Chromium: gluLookAt, a texture
#    coordinate given before glBegin, the diagonal it splits quads along;
#  - libjpeg-turbo built for WebAssembly against the desktop's libjpeg: the
#    show's JPEG loader on the show's JPEGs, byte for byte;
#  - the frame reader on libmpg123 built for WebAssembly against the
#    desktop's, with the synthesis the desktop picks for its CPU and with
#    the portable one the WebAssembly build has: samples that differ.
# Needs a desktop build (its show data, mp3_decode, jpeg_to_raw) and the
# browser build (its libraries and puppeteer-core): scripts/build-web and
# scripts/web-test-deps.
#   bench/web/toolchain_facts.sh [BUILD_DIR [WEB_BUILD]]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$here/build}")
web=$(realpath "${2:-$here/build-web}")
deps=$web/deps/prefix
for f in "$build/bench/jpeg_to_raw" "$build/tests/support/mp3_decode" "$build/show/barber.mp3" \
  "$deps/lib/libjpeg.a" "$deps/lib/libmpg123.a" "$web/node/node_modules/puppeteer-core"; do
  [ -e "$f" ] || { echo "toolchain_facts: $f is missing (build the desktop and the browser versions first)" >&2; exit 1; }
done
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cxx=(em++ -std=c++20 -O2 -I"$here" -I"$deps/include")
scene=(zelvar.cpp agl/agl.cpp loadmap/load_map.cpp loadmap/loadtxtr.cpp loadmap/loadmaps.cpp afs/afs3.cpp
  afs/unzoplib.cpp mp3lib/sr1.cpp setup/show_setup.cpp)

echo "== the scene's modules over the GL emulation alone: undefined names"
(cd "$here" && "${cxx[@]}" "${scene[@]}" bench/web/scene_alone.cpp "$deps/lib/libjpeg.a" "$deps/lib/libmpg123.a" \
  -sLEGACY_GL_EMULATION=1 -lglut -lGL -sERROR_ON_UNDEFINED_SYMBOLS=1 -o "$work/alone.js") >"$work/alone.log" 2>&1 || true
names=$(grep -o 'undefined symbol: [A-Za-z0-9_]*' "$work/alone.log" | cut -d' ' -f3 | sort -u | tr '\n' ' ')
if [ -n "$names" ]; then
  echo "$(wc -w <<<"$names") names: $names"
else
  echo "no undefined name; the link said:"
  tail -n 5 "$work/alone.log"
fi

echo "== the GL emulation alone, in headless Chromium (SwiftShader)"
mkdir -p "$work/probe"
"${cxx[@]}" "$here/bench/web/gl_emulation_probe.cpp" -sLEGACY_GL_EMULATION=1 -lglut -lGL -o "$work/probe/probe.js"
node "$here/bench/web/gl_emulation_probe.mjs" "$work/probe" "$web/node/node_modules"

echo "== the show's JPEG loader: libjpeg-turbo for WebAssembly (node) against the desktop's libjpeg"
(cd "$here" && "${cxx[@]}" bench/web/jpeg_to_raw.cpp loadmap/load_map.cpp afs/afs3.cpp afs/unzoplib.cpp \
  "$deps/lib/libjpeg.a" -sENVIRONMENT=node -sNODERAWFS=1 -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1 \
  -o "$work/jpeg_to_raw.js")
for jpg in "$build"/data/maps/*.jpg; do
  "$build/bench/jpeg_to_raw" "$jpg" "$work/native.raw" >/dev/null
  node "$work/jpeg_to_raw.js" "$jpg" "$work/wasm.raw" >/dev/null
  if cmp -s "$work/native.raw" "$work/wasm.raw"; then same=identical; else same="DIFFERENT ($(cmp -l "$work/native.raw" "$work/wasm.raw" | wc -l) bytes)"; fi
  echo "$(basename "$jpg"): $(stat -c %s "$work/native.raw") bytes decoded, $same"
done

echo "== the frame reader: libmpg123 for WebAssembly (node) against the desktop's"
(cd "$here" && "${cxx[@]}" tests/support/mp3_decode.cpp tests/support/mp3_files.cpp mp3lib/sr1.cpp \
  "$deps/lib/libmpg123.a" -Wl,--wrap=mpg123_new -sENVIRONMENT=node -sNODERAWFS=1 -sSINGLE_FILE=1 \
  -sALLOW_MEMORY_GROWTH=1 -o "$work/mp3_decode.js")
music=$build/show/barber.mp3
node "$work/mp3_decode.js" "$music" "$work/wasm.pcm"
"$build/tests/support/mp3_decode" "$music" "$work/desktop.pcm"
"$build/tests/support/mp3_decode" --decoder generic "$music" "$work/generic.pcm"
node - "$work" <<'JS'
const { readFileSync } = require('node:fs');
const dir = process.argv[2];
const pcm = (n) => { const b = readFileSync(`${dir}/${n}.pcm`); return new Int16Array(b.buffer, b.byteOffset, b.length >> 1); };
const wasm = pcm('wasm');
for (const name of ['desktop', 'generic']) {
  const other = pcm(name);
  let off = 0, worst = 0;
  for (let i = 0; i < Math.min(wasm.length, other.length); ++i) {
    const d = Math.abs(wasm[i] - other[i]);
    if (d) { ++off; worst = Math.max(worst, d); }
  }
  const label = name === 'desktop' ? "the desktop's own synthesis" : 'the portable synthesis (generic)';
  console.log(`against ${label}: ${wasm.length} and ${other.length} samples, ${off} differ, by at most ${worst}`);
}
JS
