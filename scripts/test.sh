#!/usr/bin/env bash
# Installs what is missing for building and testing (scripts/install-deps.sh
# test), builds Velotrix in Debug (assertions on) and runs every test. With
# VELOTRIX_SANITIZERS=1 it then builds the network layer's tests again with
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build directory of
# their own, and runs them (not yet part of every run: the whole network
# suite has not been seen clean under them). Starts its own X server when
# no display is set.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_TEST_BUILD_DIR:-$root/build/debug}"
sanitized="${VELOTRIX_SANITIZER_BUILD_DIR:-$build-asan}"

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

if [ "${VELOTRIX_SANITIZERS:-0}" = 1 ]; then
  # The network layer under the sanitizers: its threads, sockets and
  # timers are where a lifetime goes wrong. -O1 keeps the timing tests
  # within their deadlines; assertions stay on. Every finding fails its test.
  started=$SECONDS
  flags="-O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$sanitized" -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" \
    -DVELOTRIX_BUILD_BENCHMARKS=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$sanitized" -j"$(nproc)" \
    --target network_tests network_secure_tests network_peer
  cd "$sanitized"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    ctest --output-on-failure -j2 --timeout 600 -R '^network\.' || status=$?
  echo "test.sh: the sanitizer build and run took $((SECONDS - started)) s"
fi
exit "$status"
