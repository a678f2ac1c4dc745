#!/usr/bin/env bash
# Installs what is missing, builds Velotrix in Debug (assertions on) and runs
# every test. Starts its own X server when no display is set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_TEST_BUILD_DIR:-$root/build/debug}"

"$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j"$(nproc)"

xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  display_file="$(mktemp)"
  Xvfb -displayfd 6 -screen 0 1280x1024x24 -nolisten tcp 6>"$display_file" \
    >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  if [ ! -s "$display_file" ]; then
    echo "test.sh: the X server did not start" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"
  echo "test.sh: started Xvfb on $DISPLAY"
fi

cd "$build"
ctest --output-on-failure -j2 --timeout 600
