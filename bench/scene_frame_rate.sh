#!/usr/bin/env bash
# Frame rate of the scene under Mesa's llvmpipe on a private 1920x1080 Xvfb:
# Render + glFinish + swap at four moments of the show, beside the empty
# frame, at 640x480 and 1920x1080 (scene_bench); then the scene's own CPU time
# per frame over a GL that does nothing (scene_cpu_bench). The scene is
# textured with the show's generated textures (texgen).
#   bench/scene_frame_rate.sh [BUILD_DIR] [benchmark options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
shift $(( $# > 0 ? 1 : 0 ))
for t in bench/scene_bench bench/scene_cpu_bench tools/texgen; do
  [ -x "$build/$t" ] || { echo "scene_frame_rate: $build/$t is not built" >&2; exit 1; }
done

. "$here/scripts/xvfb.sh"
export LIBGL_ALWAYS_SOFTWARE=1
maps=$(mktemp -d)
trap 'xvfb_stop; rm -rf "$maps"' EXIT
"$build/tools/texgen" "$maps" >/dev/null
xvfb_start 1920x1080x24
echo "== frame rate (Xvfb $XVFB_DISPLAY, $(nproc) cores)" >&2
DISPLAY=$XVFB_DISPLAY ZELVAR_MAPS=$maps "$build/bench/scene_bench" --benchmark_color=false "$@"
echo "== the scene's own CPU time per frame" >&2
"$build/bench/scene_cpu_bench" --benchmark_color=false
