#!/usr/bin/env bash
# A computer out of file descriptors (many idle connections against a low
# limit) keeps its group and still ends in order on SIGTERM.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X

port_a="$(free_port)"
port_b="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_X" -l "$port_b" "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30

# Leave A a few descriptors beyond what it holds now. How many it holds
# depends on the machine (X, GL driver, threads), and one address may keep
# only a limited number of connections waiting for admission, so a fixed
# limit would run out on one machine and never on another.
open_now="$(ls "/proc/$PID_A/fd" | wc -l)"
prlimit --pid "$PID_A" --nofile="$((open_now + 8)):" ||
  fail "could not lower A's descriptor limit"

# More connections than A has descriptors left.
for i in $(seq 1 80); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port_a" || fail "could not connect $i"
done
wait_for_line A "Cannot accept a connection" 30
kill -0 "$PID_A" 2>/dev/null || fail "A ended"
kill -0 "$PID_B" 2>/dev/null || fail "B lost its group"
grep -q "NOT_ACTIVE" "$E2E_WORK/B.log" && fail "B lost its group"

kill -TERM "$PID_A"
wait_for_line A "Done." 10
wait_for_exit A 10
[ "$STATUS_A" -eq 0 ] || fail "A ended with $STATUS_A"
# B goes on alone after its first computer left, and ends in order too.
wait_for_line B "left; the group has 1 computer(s); this computer sequences it now." 30
kill -TERM "$PID_B"
wait_for_line B "Done." 10
wait_for_exit B 10
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B"
echo "descriptors test passed"
