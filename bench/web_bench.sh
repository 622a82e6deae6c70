#!/usr/bin/env bash
# The browser version's figures, each beside its anchor in the same run:
# the page's weight (.wasm + .js, raw and gzip -9) and its data's; time from
# opening the page to ready and from the click to the first frame; frames a
# second under SwiftShader at 640x480 (bench/web/page_bench.mjs) beside
# llvmpipe's at the same size (scene_frame_rate.sh); the scene's CPU time per frame
# with the GL layer under it, as WebAssembly in node beside the same code
# built natively (scene_cpu_layered).
#   bench/web_bench.sh [BUILD_DIR [WEB_BUILD]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
web=$(realpath "${2:-$here/build-web}")
for f in "$build/bench/scene_cpu_layered" "$web/web/zelvar.wasm"; do
  [ -e "$f" ] || { echo "web_bench: $f is not built" >&2; exit 1; }
done
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
cmake --build "$web" --target scene_cpu_layered >/dev/null

echo "== page weight (bytes: raw, gzip -9)"
total_raw=0 total_gz=0
for f in zelvar.wasm zelvar.js index.html zelvar-page.js zelvar.pak barber.mp3; do
  raw=$(stat -c %s "$web/web/$f")
  gz=$(gzip -9 -c "$web/web/$f" | wc -c)
  echo "$f: $raw, $gz"
  case $f in zelvar.wasm | zelvar.js) total_raw=$((total_raw + raw)) total_gz=$((total_gz + gz)) ;; esac
done
echo "program (.wasm + .js): $total_raw, $total_gz (goal: under 1 MB compressed)"

echo "== the scene's CPU time per frame, GL layer over a GL that does nothing"
echo "-- native"
"$build/bench/scene_cpu_layered" 300
echo "-- WebAssembly (node $(node --version))"
(cd "$web" && node scene_cpu_layered.js 300)

echo "== the page in headless Chromium (SwiftShader)"
node "$here/bench/web/page_bench.mjs" "$web/web" "$web/node/node_modules"

echo "== llvmpipe at 640x480, the same moments, and the scene's CPU time without the layer"
"$here/bench/scene_frame_rate.sh" "$build" --benchmark_filter='w:640/'
