#!/usr/bin/env bash
# Installs what is missing for running (scripts/install-deps.sh run), builds
# Velotrix in Release and starts it with the given arguments:
# scripts/run.sh [options] [peer[:port]]. With --help or -h it shows the
# usage at once, without installing or building anything.
#
# Several copies may be started at once (one per computer of a group on this
# machine): a lock on the build folder lets one install and build at a time,
# and each starts the program once the build is done.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_RUN_BUILD_DIR:-$root/build/release}"

# The usage needs no build: it is the text the program prints for --help.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat "$root/src/app/Usage.txt"
    exit 0
  fi
done

mkdir -p "$build"
exec {lock}>"$build/.run.lock"
if ! flock -n "$lock"; then
  echo "run.sh: waiting for another run.sh to finish building in $build" >&2
  flock "$lock"
fi
"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DVELOTRIX_BUILD_TESTS=OFF -DVELOTRIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target velotrix -j"$(nproc)"
flock -u "$lock"
exec {lock}>&-

exec "$build/velotrix" "$@"
