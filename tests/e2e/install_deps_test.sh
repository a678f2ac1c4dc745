#!/usr/bin/env bash
# scripts/install-deps.sh installs its sets: running needs no test tools,
# the tests get theirs on top, and Node.js and npm come from Debian only
# when none is on the PATH. dpkg-query, apt-get and sudo are stand-ins
# that report nothing installed and record what would be.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/install-deps.sh"
bash_path="$(command -v bash)"

# make_bin DIR [node]: a PATH of its own with the stand-ins, the few tools
# the script uses, and node and npm when asked.
make_bin() {
  local dir="$1" tool
  mkdir -p "$dir"
  for tool in grep sort id; do ln -s "$(command -v "$tool")" "$dir/$tool"; done
  printf '#!%s\nexit 1\n' "$bash_path" >"$dir/dpkg-query"
  printf '#!%s\nif [ "$1" = install ]; then shift 4; printf "%%s\\n" "$@" >>"%s"; fi\n' \
    "$bash_path" "$dir/installed" >"$dir/apt-get"
  printf '#!%s\nexec "$@"\n' "$bash_path" >"$dir/sudo"
  if [ "${2:-}" = node ]; then
    printf '#!%s\n' "$bash_path" >"$dir/node"
    printf '#!%s\n' "$bash_path" >"$dir/npm"
  fi
  chmod +x "$dir"/*
}

# installs DIR SET...: runs the script with the PATH DIR; prints what it
# would install, one package a line.
installs() {
  local dir="$1"
  shift
  rm -f "$dir/installed"
  PATH="$dir" "$bash_path" "$script" "$@" >"$E2E_WORK/install.log" 2>&1 ||
    fail "install-deps.sh $* failed: $(cat "$E2E_WORK/install.log")"
  cat "$dir/installed"
}

make_bin "$E2E_WORK/with-node" node
make_bin "$E2E_WORK/without-node"

has() { grep -qxF "$2" <<<"$1"; }

run_set="$(installs "$E2E_WORK/with-node" run)"
for p in libcoin-dev libsoqt520-dev libsodium-dev libboost1.81-dev cmake; do
  has "$run_set" "$p" || fail "the run set lacks $p"
done
for p in libgtest-dev libbenchmark-dev xdotool imagemagick xvfb chromium nodejs npm; do
  ! has "$run_set" "$p" || fail "the run set holds $p"
done

test_set="$(installs "$E2E_WORK/with-node" test)"
for p in libcoin-dev libboost1.81-dev libgtest-dev libgmock-dev libbenchmark-dev \
  xdotool imagemagick xvfb chromium; do
  has "$test_set" "$p" || fail "the test set lacks $p"
done

package_set="$(installs "$E2E_WORK/with-node" package)"
has "$package_set" dpkg-dev || fail "the package set lacks dpkg-dev"
! has "$package_set" libgtest-dev || fail "the package set holds libgtest-dev"

# Without node and npm on the PATH, Debian's are installed with the run set.
bare_run="$(installs "$E2E_WORK/without-node" run)"
has "$bare_run" nodejs && has "$bare_run" npm || fail "no nodejs and npm without node on the PATH"

# No set: all of them; an unknown set is refused.
all="$(installs "$E2E_WORK/with-node")"
has "$all" libgtest-dev && has "$all" dpkg-dev && has "$all" libcoin-dev ||
  fail "install-deps.sh without a set did not install every set"
status=0
PATH="$E2E_WORK/with-node" "$bash_path" "$script" tests >"$E2E_WORK/unknown.log" 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "an unknown set ended with $status"
grep -qF 'no set "tests"' "$E2E_WORK/unknown.log" || fail "the unknown set was not named"
echo "install deps test passed"
