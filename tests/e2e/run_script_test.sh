#!/usr/bin/env bash
# scripts/run.sh --help shows the usage without installing or building. Two
# scripts/run.sh started together (two computers of a group on one machine)
# both run the program, and their builds do not overlap: the second waits
# for the first's. The install and build steps are stand-ins that
# record when they run, so no real build is made.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

source_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
root="$E2E_WORK/root"
mkdir -p "$root/scripts" "$E2E_WORK/bin"
cp "$source_root/scripts/run.sh" "$root/scripts/run.sh"
steps="$E2E_WORK/steps"
: >"$steps"

cat >"$root/scripts/install-deps.sh" <<STUB
#!/usr/bin/env bash
echo "install \$PPID \$*" >>"$steps"
STUB

# cmake: the configure step does nothing; the build step takes a while and
# leaves a program that says it ran.
cat >"$E2E_WORK/bin/cmake" <<STUB
#!/usr/bin/env bash
if [ "\$1" != "--build" ]; then exit 0; fi
echo "build-start \$PPID" >>"$steps"
sleep 2
mkdir -p "\$2"
printf '#!/bin/sh\necho "ran \$*"\n' >"\$2/velotrix"
chmod +x "\$2/velotrix"
echo "build-end \$PPID" >>"$steps"
STUB
chmod +x "$root/scripts/install-deps.sh" "$E2E_WORK/bin/cmake"

# --help and -h show the usage at once: nothing is installed or built.
mkdir -p "$root/src/app"
cp "$source_root/src/app/Usage.txt" "$root/src/app/Usage.txt"
for flag in --help -h; do
  PATH="$E2E_WORK/bin:$PATH" bash "$root/scripts/run.sh" "$flag" >"$E2E_WORK/usage.log" 2>&1 ||
    fail "run.sh $flag ended with $?"
  cmp -s "$source_root/src/app/Usage.txt" "$E2E_WORK/usage.log" ||
    fail "run.sh $flag did not print the usage text: $(head -n3 "$E2E_WORK/usage.log")"
done
[ ! -s "$steps" ] || fail "run.sh --help installed or built: $(paste -sd' ' "$steps")"

for name in first second; do
  PATH="$E2E_WORK/bin:$PATH" bash "$root/scripts/run.sh" -l "$name" \
    >"$E2E_WORK/$name.log" 2>&1 &
  printf -v "PID_$name" '%s' "$!"
  E2E_PIDS+=($!)
done
wait_for_exit first 60
wait_for_exit second 60
[ "$STATUS_first" -eq 0 ] || fail "the first run.sh ended with $STATUS_first"
[ "$STATUS_second" -eq 0 ] || fail "the second run.sh ended with $STATUS_second"
grep -qx "ran -l first" "$E2E_WORK/first.log" || fail "the first program did not run"
grep -qx "ran -l second" "$E2E_WORK/second.log" || fail "the second program did not run"

# Running installs only the run set of packages.
[ "$(grep -c '^install [0-9]* run$' "$steps")" -eq 2 ] ||
  fail "run.sh did not install the run set: $(grep '^install' "$steps" | paste -sd' ')"

# Each run's install and build come as one block, never interleaved.
order="$(awk '{ print $1 }' "$steps" | paste -sd' ')"
[ "$order" = "install build-start build-end install build-start build-end" ] ||
  fail "install and build steps overlapped: $(paste -sd' ' "$steps")"
blocks="$(awk '{ print $2 }' "$steps" | uniq | wc -l)"
[ "$blocks" -eq 2 ] || fail "the two runs' steps interleaved: $(paste -sd' ' "$steps")"
echo "run script test passed"
