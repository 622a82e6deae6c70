# Shared helpers of the tests that run the real program on an X display.
# Source it; it exits 77 (skipped) when there is no display.

if [ -z "${DISPLAY:-}" ]; then
  echo "no X display: skipped (test.sh provides one)"
  exit 77
fi
export LIBGL_ALWAYS_SOFTWARE=1

ZELVAR_ARTIFACTS=${ZELVAR_ARTIFACTS:-$PWD/artifacts}
mkdir -p "$ZELVAR_ARTIFACTS"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# shellcheck source=facts.sh
. "$(dirname "${BASH_SOURCE[0]}")/facts.sh"

# wait_until SECONDS 'SHELL CONDITION': evaluates the condition every 50 ms.
wait_until() {
  local limit=$1 condition=$2 i
  for ((i = 0; i < limit * 20; i++)); do
    eval "$condition" && return 0
    sleep 0.05
  done
  return 1
}

# The id of the program's window (its title is the invocation name).
zelvar_window() {
  xdotool search --name 'zelvar' 2>/dev/null | head -n 1
}

screen_size() {
  xdpyinfo | awk '/dimensions:/ { print $2; exit }'
}
