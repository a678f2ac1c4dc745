#!/usr/bin/env bash
# Installs what is missing, builds Velotrix in Release and starts it with the
# given arguments: scripts/run.sh [options] [peer[:port]]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/release"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DVELOTRIX_BUILD_TESTS=OFF -DVELOTRIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target velotrix -j"$(nproc)"
exec "$build/velotrix" "$@"
