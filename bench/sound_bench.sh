#!/usr/bin/env bash
# The music's CPU benchmarks (mp3_bench) with a private sound server, so that
# the ALSA bridge plays paced as on a desktop, beside the pump in the same run.
#   bench/sound_bench.sh [BUILD_DIR] [mp3_bench options]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
# shellcheck source=tests/support/pulse.sh
. "$root/tests/support/pulse.sh"
work=$(mktemp -d)
trap 'pulse_stop; rm -rf "$work"' EXIT
pulse_start "$work"
"$build/bench/mp3_bench" "$@"
