#!/usr/bin/env bash
# Two computers whose particles together do not fit: each could build its
# own block, but every computer builds the whole group's. They refuse at the
# start, before building anything, with a line on standard error and exit
# code 99; the refusing computer leaves the group, so a computer that learns
# of that in the same pass as of the start ends as any computer whose group
# ends while it waits (exit 0). A data limit of 1 GiB makes "do not fit"
# small (262,144 particles at the 4 KiB per particle the program counts at
# least), and keeps a mistake from taking the machine's memory.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

particles=200000
start_xvfb X
ulimit -S -d $((1024 * 1024))
port_a="$(free_port)"
port_b="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a" -particles "$particles"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_X" -l "$port_b" -particles "$particles" "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
send_keys A " "

refused=0
for name in A B; do
  wait_for_exit "$name" 60
  status_var="STATUS_$name"
  log="$E2E_WORK/$name.log"
  if grep -q "Initialization finished" "$log"; then
    fail "$name built its scene"
  fi
  if [ "${!status_var}" -eq 0 ] &&
    grep -qx "SoDistributionGroup state changed to NOT_ACTIVE. Exiting." "$log"; then
    continue
  fi
  [ "${!status_var}" -eq 99 ] || fail "$name ended with ${!status_var}, not 99"
  wait_for_line "$name" "Initializing application with 2 computer(s)..." 1
  wait_for_line "$name" \
    "velotrix: the group's 2 computers x $particles particles are more than this computer can build: at most 262144 particles fit in its memory." 1
  refused=$((refused + 1))
done
[ "$refused" -ge 1 ] || fail "no computer refused the total"
echo "particle total test passed: $refused of 2 refused"
