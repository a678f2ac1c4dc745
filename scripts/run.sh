#!/usr/bin/env bash
# Installs what is missing, builds Velotrix in Release and starts it with the
# given arguments: scripts/run.sh [options] [peer[:port]]
#
# Several copies may be started at once (one per computer of a group on this
# machine): a lock on the build folder lets one install and build at a time,
# and each starts the program once the build is done.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_RUN_BUILD_DIR:-$root/build/release}"

mkdir -p "$build"
exec {lock}>"$build/.run.lock"
if ! flock -n "$lock"; then
  echo "run.sh: waiting for another run.sh to finish building in $build" >&2
  flock "$lock"
fi
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DVELOTRIX_BUILD_TESTS=OFF -DVELOTRIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target velotrix -j"$(nproc)"
flock -u "$lock"
exec {lock}>&-

exec "$build/velotrix" "$@"
