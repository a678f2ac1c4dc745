#!/usr/bin/env bash
# Installs what is missing for building and testing (scripts/install-deps.sh
# test), builds Velotrix in Debug (assertions on) and runs every test.
# Starts its own X server when no display is set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_TEST_BUILD_DIR:-$root/build/debug}"

"$root/scripts/install-deps.sh" test

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j"$(nproc)"

xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
  display_file="$(mktemp)"
  # -noreset: the server must not reset between one test's last client and
  # the next test's first, or a test that connects in that moment fails.
  xvfb_log="$build/xvfb.log"
  Xvfb -displayfd 6 -screen 0 1280x1024x24 -nolisten tcp -noreset 6>"$display_file" \
    >"$xvfb_log" 2>&1 &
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
status=0
ctest --output-on-failure -j2 --timeout 600 || status=$?
if [ "$status" -ne 0 ] && [ -n "$xvfb_pid" ]; then
  echo "test.sh: the last lines of the X server's log:" >&2
  tail -n 40 "$xvfb_log" >&2 || true
fi
exit "$status"
