#!/usr/bin/env bash
# Packs the built tree into the Debian package with CPack and checks the
# package with dpkg-deb: its name and fields, the program, the manual page
# and the library files, and dependencies that cover every shared library
# the program links (the package itself is installed by hand, not here).
# Environment: BUILD_DIR (the built tree), CPACK, VERSION.
set -euo pipefail

for tool in dpkg dpkg-deb dpkg-shlibdeps dpkg-query file readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed; scripts/install-deps.sh installs it"
    exit 77
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }

arch="$(dpkg --print-architecture)"
deb="$work/velotrix_${VERSION}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velotrix ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$VERSION" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends="$(field Depends)"
echo "Depends: $depends"
[ -n "$depends" ] || fail "the package depends on nothing"
if tr ',' '\n' <<<"$depends" | grep -E -- '-dev( |$)'; then
  fail "the package depends on a development package"
fi

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents.txt"
for path in ./usr/bin/velotrix ./usr/share/man/man1/velotrix.1.gz \
  ./usr/include/velotrix/network/SoNetwork.h \
  ./usr/include/velotrix/perfgraph/SoPerfGraph.h \
  ./usr/include/velotrix/volume/SoVolumeRender.h; do
  grep -qxF "$path" "$work/contents.txt" || fail "the package lacks $path"
done
for pattern in '^\./usr/lib/(.*/)?cmake/Velotrix/VelotrixConfig\.cmake$' \
  '^\./usr/lib/(.*/)?cmake/Velotrix/VelotrixConfigVersion\.cmake$' \
  '^\./usr/lib/(.*/)?libvelotrix_network\.a$'; do
  grep -qE "$pattern" "$work/contents.txt" || fail "the package lacks a file like $pattern"
done

dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/velotrix"
file "$program" | grep -q ', stripped' || fail "the packed program is not stripped"
gzip -t "$work/root/usr/share/man/man1/velotrix.1.gz" || fail "the manual page is not gzip"

# Every shared library the program links comes from a package it depends on.
depends_on() {
  tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$1"
}
sonames="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
[ -n "$sonames" ] || fail "the program links no shared library?"
for soname in $sonames; do
  owners="$(dpkg-query -S "*/$soname" 2>/dev/null | sed 's/: .*//' | tr ',' '\n' |
    sed 's/^ *//; s/:.*//' | sort -u)"
  [ -n "$owners" ] || fail "no installed package holds $soname"
  covered=""
  for owner in $owners; do
    if depends_on "$owner"; then covered="$owner"; fi
  done
  [ -n "$covered" ] || fail "the program links $soname from $(echo $owners), which Depends lacks"
done

# The packed program runs (its usage text needs no display).
help_status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help >"$work/help.txt" || help_status=$?
[ "$help_status" -eq 0 ] || fail "the packed velotrix --help exited with $help_status"
grep -q '^Usage: .*velotrix \[options\]' "$work/help.txt" || fail "the packed velotrix printed no usage"

echo "package test passed"
