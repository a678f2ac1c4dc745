#!/usr/bin/env bash
# The shutdown counts the connections still open before it closes them and
# closes every one: a member's connection to the group, and a connection
# that has not even said hello yet. Neither is left open, so no
# "ERROR: Some connections have been left open." line follows.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

left_open="ERROR: Some connections have been left open."
port_a="$(free_port)"
port_b="$(free_port)"
start_xvfb A
start_program A "$XDISPLAY_A" -l "$port_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_A" -l "$port_b" "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
for name in A B; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done

# B leaves the running group: one connection, to A.
kill -TERM "$PID_B"
wait_for_exit B 30
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B"
wait_for_line B "Done." 1
grep -qx "Number of opened connections (before closing attempt): 1" "$E2E_WORK/B.log" ||
  fail "B did not count its one connection"
grep -qF "$left_open" "$E2E_WORK/B.log" && fail "B left a connection open"
wait_for_line A "left; the group has 1 computer(s)." 30

# A stranger connects to A and says nothing; A ends while it waits.
exec {stranger}<>"/dev/tcp/127.0.0.1/$port_a"
kill -TERM "$PID_A"
wait_for_exit A 30
exec {stranger}>&-
[ "$STATUS_A" -eq 0 ] || fail "A ended with $STATUS_A"
wait_for_line A "Done." 1
grep -qx "Number of opened connections (before closing attempt): 1" "$E2E_WORK/A.log" ||
  fail "A did not count the stranger's connection"
grep -qF "$left_open" "$E2E_WORK/A.log" && fail "A left a connection open"
echo "shutdown connections test passed"
