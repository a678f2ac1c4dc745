#!/usr/bin/env bash
# Installs what is missing, builds Velotrix in Release for /usr and makes the
# Debian package build/package/velotrix_<version>_<arch>.deb with CPack.
# Install it on a lab machine with: apt install ./velotrix_<version>_<arch>.deb
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_PACKAGE_BUILD_DIR:-$root/build/package}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DVELOTRIX_BUILD_TESTS=OFF -DVELOTRIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/velotrix_*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/velotrix_*.deb
