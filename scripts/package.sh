#!/usr/bin/env bash
# Installs what is missing for packing (scripts/install-deps.sh package),
# builds Velotrix in Release for /usr and makes its two Debian packages with
# CPack in build/package:
#   velotrix_<version>_<arch>.deb          the program, its manual page and
#                                          its README
#   libvelotrix-dev_<version>_<arch>.deb   the libraries for other Coin
#                                          programs: headers, static
#                                          libraries and the CMake package
# Install the program on a lab machine with:
#   apt install ./velotrix_<version>_<arch>.deb
# The Maintainer field is "Velotrix developers <velotrix@localhost>" unless
# VELOTRIX_PACKAGE_CONTACT says otherwise ("Name <address>").
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELOTRIX_PACKAGE_BUILD_DIR:-$root/build/package}"

contact=()
if [ -n "${VELOTRIX_PACKAGE_CONTACT:-}" ]; then
  contact=("-DVELOTRIX_PACKAGE_CONTACT=$VELOTRIX_PACKAGE_CONTACT")
fi

"$root/scripts/install-deps.sh" package
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr "${contact[@]}" \
  -DVELOTRIX_BUILD_TESTS=OFF -DVELOTRIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/velotrix_*.deb "$build"/libvelotrix-dev_*.deb
(cd "$build" && cpack -G DEB)
ls "$build"/velotrix_*.deb "$build"/libvelotrix-dev_*.deb
