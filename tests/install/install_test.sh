#!/usr/bin/env bash
# Installs the built tree into a temporary prefix and checks what a user of
# it gets: the program with its usage text, the manual page made from the
# same text, and the libraries as an outside CMake project finds them.
# Environment: BUILD_DIR (the built tree), USAGE_TEXT, CONSUMER_DIR, CMAKE,
# CXX.
set -euo pipefail

work="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$CMAKE" --install "$BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

for file in bin/velotrix share/man/man1/velotrix.1.gz \
  lib/cmake/Velotrix/VelotrixConfig.cmake \
  lib/cmake/Velotrix/VelotrixConfigVersion.cmake \
  include/velotrix/network/SoNetwork.h include/velotrix/perfgraph/SoPerfGraph.h \
  include/velotrix/volume/SoVolumeRender.h; do
  [ -e "$prefix/$file" ] || fail "$file was not installed"
done
[ -x "$prefix/bin/velotrix" ] || fail "bin/velotrix is not executable"

# Asio stays inside the network library: nothing installed refers to it.
if grep -rIli asio "$prefix/include" "$prefix/lib/cmake"; then
  fail "installed headers or package files refer to Asio"
fi
# libsodium stays inside as well: no installed header includes it.
if grep -rIl "sodium\.h" "$prefix/include"; then
  fail "installed headers include sodium.h"
fi
# Internal headers stay inside.
for header in Connection.h NetworkP.h Wire.h ControlMessages.h TransactionCodec.h GroupCore.h Handover.h FlowControl.h \
  QuietWrites.h SoPerfGraphP.h VoxelTable.h; do
  [ -z "$(find "$prefix/include" -name "$header")" ] || fail "internal $header was installed"
done

# --help prints exactly the usage text, also without a display.
help_status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/velotrix" --help >"$work/help.txt" ||
  help_status=$?
[ "$help_status" -eq 0 ] || fail "velotrix --help exited with $help_status"
sed "1s|^Usage: velotrix|Usage: $prefix/bin/velotrix|" "$USAGE_TEXT" >"$work/expected-help.txt"
diff -u "$work/expected-help.txt" "$work/help.txt" >&2 ||
  fail "velotrix --help differs from the usage text"

# The manual page renders without a warning and names every option.
gzip -dc "$prefix/share/man/man1/velotrix.1.gz" >"$work/velotrix.1"
groff -man -Tascii -ww -z "$work/velotrix.1" 2>"$work/groff.log"
[ ! -s "$work/groff.log" ] || { cat "$work/groff.log" >&2; fail "groff warns about the manual page"; }
groff -man -Tascii -P-cbou -rLL=200n -rHY=0 "$work/velotrix.1" >"$work/man.txt" 2>/dev/null
options="$(sed -n 's/^  \(-[^ ]*\).*/\1/p' "$USAGE_TEXT" | tr -d ',')"
[ -n "$options" ] || fail "no options found in $USAGE_TEXT"
for option in $options --help; do
  grep -qF -- "$option" "$work/man.txt" || fail "the manual page does not mention $option"
done
grep -q "^NAME" "$work/man.txt" && grep -q "^SYNOPSIS" "$work/man.txt" ||
  fail "the manual page lacks NAME or SYNOPSIS"

# An outside project finds the libraries through the package config alone.
consumer="$work/consumer"
"$CMAKE" -S "$CONSUMER_DIR" -B "$consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the outside project did not configure"; }
"$CMAKE" --build "$consumer" -j2 >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; fail "the outside project did not build"; }
"$consumer/group_of_one" || fail "group_of_one failed"
"$consumer/volume_nodes" || fail "volume_nodes failed"

# Versions and components the package does not have are refused clearly.
"$CMAKE" -S "$CONSUMER_DIR/refusals" -B "$work/refusals" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$CXX" >"$work/refusals.log" 2>&1 ||
  { cat "$work/refusals.log" >&2; fail "the package config accepted what it should refuse"; }

echo "install test passed"
