#!/usr/bin/env bash
# Installs, with apt-get and only when missing, what Velotrix needs on
# Debian 12, in sets:
#
#   scripts/install-deps.sh run       build and run the program
#   scripts/install-deps.sh test      the run set and what the tests need
#   scripts/install-deps.sh package   the run set and what packing needs
#   scripts/install-deps.sh           every set
#
# Several sets may be given at once. scripts/run.sh installs the run set,
# scripts/test.sh the test set and scripts/package.sh the package set.
set -euo pipefail

usage() {
  echo "Usage: scripts/install-deps.sh [run|test|package]..." >&2
}

# Building and running the program: the compiler, the scene-graph
# libraries and the viewer binding, the network layer's Asio and libsodium,
# Highway, OpenGL with Mesa's drivers, and Boost and Node.js for the web view.
run_packages=(
  build-essential cmake pkg-config
  libcoin-dev libsoqt520-dev qtbase5-dev libasio-dev
  libsodium-dev libhwy-dev libboost1.81-dev
  libgl1-mesa-dri libgl-dev
)
# Only the tests: GoogleTest, Google Benchmark, private X servers, clicks
# and screenshots, a browser for the web view, the console tests' tools
# (script, ps), network namespaces, and the checks of the manual page and
# the packages.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick x11-utils chromium
  procps bsdutils iproute2
  dpkg-dev file groff-base
  locales
)
# Packing: CPack works out the packages' dependencies with dpkg-shlibdeps
# and finds the binaries with file.
package_packages=(
  dpkg-dev file
)

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then sets=(run test package); fi

packages=()
for set in "${sets[@]}"; do
  case "$set" in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${run_packages[@]}" "${test_packages[@]}") ;;
    package) packages+=("${run_packages[@]}" "${package_packages[@]}") ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      echo "install-deps.sh: no set \"$set\"; the sets are run, test and package." >&2
      usage
      exit 2
      ;;
  esac
done

# Node.js and npm from Debian only when none is on the PATH: a Node.js
# installed otherwise (nvm, NodeSource) brings its own npm, which Debian's
# npm would conflict with.
if ! command -v node >/dev/null; then packages+=(nodejs); fi
if ! command -v npm >/dev/null; then packages+=(npm); fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
