#!/usr/bin/env bash
# Packs the built tree into the two Debian packages with CPack and checks
# them with dpkg-deb: their names and fields, the program's package (the
# program, the manual page, the README and its pictures, no library files),
# the libraries' package (headers, static libraries, the CMake package), and
# dependencies that cover every shared library the program links (the
# packages themselves are installed by hand, not here).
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

# gzip instead of the packages' xz: the contents are checked, not the
# compression, and xz takes minutes over a Debug build's static libraries.
"$CPACK" -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$work" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }

arch="$(dpkg --print-architecture)"
deb="$work/velotrix_${VERSION}_${arch}.deb"
dev="$work/libvelotrix-dev_${VERSION}_${arch}.deb"
for package in "$deb" "$dev"; do
  [ -f "$package" ] || fail "no $(basename "$package"); cpack made: $(ls "$work")"
  echo "package: $(basename "$package"), $(stat -c %s "$package") bytes"
done
[ "$(ls "$work"/*.deb | wc -l)" -eq 2 ] || fail "cpack made more than two packages: $(ls "$work"/*.deb)"

# The fields of both; a Maintainer is a name and an address.
for package in "$deb" "$dev"; do
  name="$(basename "$package" | sed 's/_.*//')"
  field() { dpkg-deb -f "$package" "$1"; }
  [ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)' in $name"
  [ "$(field Version)" = "$VERSION" ] || fail "Version is '$(field Version)' in $name"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)' in $name"
  grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)" ||
    fail "Maintainer of $name is '$(field Maintainer)', not 'Name <address>'"
  [ -n "$(field Description)" ] || fail "no Description in $name"
done
field() { dpkg-deb -f "$deb" "$1"; }
depends="$(field Depends)"
echo "Depends: $depends"
[ -n "$depends" ] || fail "the package depends on nothing"
if tr ',' '\n' <<<"$depends" | grep -E -- '-dev( |$)'; then
  fail "the package depends on a development package"
fi
dev_depends="$(dpkg-deb -f "$dev" Depends)"
for needed in libcoin-dev libsodium-dev; do
  tr ',' '\n' <<<"$dev_depends" | sed 's/^ *//; s/ .*//' | grep -qxF "$needed" ||
    fail "libvelotrix-dev does not depend on $needed: '$dev_depends'"
done

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents.txt"
dpkg-deb -c "$dev" | awk '{print $NF}' >"$work/dev-contents.txt"
# The program's package: the program, its manual page, the README and every
# picture the README shows.
readme_pictures="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velotrix/README.md |
  grep -oE '!\[[^]]*\]\([^) ]+|<img[^>]* src="[^"]+' | sed -E 's/^.*[("]//' | grep -vE '^[a-z]+:' || true)"
[ -n "$readme_pictures" ] || fail "the README in the package shows no picture"
# The documents the README links, which it names by their path beside it.
readme_documents="$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velotrix/README.md |
  grep -oE '[^!]\[[^]]*\]\([^) #]+\.md' | sed -E 's/^.*\(//' | grep -vE '^[a-z]+:' | sort -u || true)"
grep -qxF docs/lesson.md <<<"$readme_documents" || fail "the README links no docs/lesson.md"
for path in ./usr/bin/velotrix ./usr/share/man/man1/velotrix.1.gz \
  ./usr/share/doc/velotrix/README.md \
  ./usr/share/applications/velotrix.desktop \
  ./usr/share/icons/hicolor/scalable/apps/velotrix.svg \
  $(sed 's|^|./usr/share/doc/velotrix/|' <<<"$readme_pictures") \
  $(sed 's|^|./usr/share/doc/velotrix/|' <<<"$readme_documents"); do
  grep -qxF "$path" "$work/contents.txt" || fail "velotrix lacks $path"
done
# ... and nothing for building other programs.
if grep -E '^\./usr/(include/|lib/.*\.a$|lib/(.*/)?cmake/)' "$work/contents.txt"; then
  fail "velotrix holds headers, static libraries or CMake files"
fi
# The libraries' package: headers, static libraries and the CMake package.
for path in ./usr/include/velotrix/network/SoNetwork.h \
  ./usr/include/velotrix/perfgraph/SoPerfGraph.h \
  ./usr/include/velotrix/volume/SoVolumeRender.h; do
  grep -qxF "$path" "$work/dev-contents.txt" || fail "libvelotrix-dev lacks $path"
done
for pattern in '^\./usr/lib/(.*/)?cmake/Velotrix/VelotrixConfig\.cmake$' \
  '^\./usr/lib/(.*/)?cmake/Velotrix/VelotrixConfigVersion\.cmake$' \
  '^\./usr/lib/(.*/)?libvelotrix_network\.a$' \
  '^\./usr/lib/(.*/)?libvelotrix_volume\.a$' \
  '^\./usr/lib/(.*/)?libvelotrix_perfgraph\.a$'; do
  grep -qE "$pattern" "$work/dev-contents.txt" || fail "libvelotrix-dev lacks a file like $pattern"
done
# ... and nothing of the program's: the two can be installed side by side.
if grep -E '^\./usr/(bin/|share/man/|share/doc/velotrix/)' "$work/dev-contents.txt"; then
  fail "libvelotrix-dev holds files of the program's package"
fi

dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/velotrix"
file "$program" | grep -q ', stripped' || fail "the packed program is not stripped"
gzip -t "$work/root/usr/share/man/man1/velotrix.1.gz" || fail "the manual page is not gzip"
for section in EXAMPLES "SEE ALSO"; do
  gzip -dc "$work/root/usr/share/man/man1/velotrix.1.gz" | grep -qx "\.SH $section" ||
    fail "the manual page has no $section"
done
# The menu's entry starts the program in a terminal (SPACE starts the group).
entry="$work/root/usr/share/applications/velotrix.desktop"
grep -qx 'Exec=velotrix --classroom' "$entry" || fail "the desktop entry does not start velotrix --classroom"
grep -qx 'Terminal=true' "$entry" || fail "the desktop entry opens no terminal"
grep -qx 'Icon=velotrix' "$entry" || fail "the desktop entry names no icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the desktop entry is not valid"
fi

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
