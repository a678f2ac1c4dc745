#!/usr/bin/env bash
# Installs, with apt-get and only when missing, everything that building,
# running, testing and packaging Velotrix needs on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcoin-dev libsoqt520-dev qtbase5-dev libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth libgl1-mesa-dri libgl-dev xdotool imagemagick
  libsodium-dev libhwy-dev
  x11-utils procps bsdutils iproute2
  dpkg-dev file groff-base
  locales
)

missing=()
for p in "${packages[@]}"; do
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
