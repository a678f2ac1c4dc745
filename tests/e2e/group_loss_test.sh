#!/usr/bin/env bash
# Losing the first computer of a group (it sequences the group's
# transactions) ends the others in order: while they wait for the start,
# and while they run.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X

# While waiting.
port_a="$(free_port)"
port_b="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_X" -l "$port_b" "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
kill -KILL "$PID_A"
wait_for_line B "SoDistributionGroup state changed to NOT_ACTIVE. Exiting." 30
wait_for_exit B 10
[ "$STATUS_B" -eq 0 ] || fail "a waiting computer ended with $STATUS_B"

# While running.
port_c="$(free_port)"
port_d="$(free_port)"
start_program C "$XDISPLAY_X" -l "$port_c"
wait_for_line C "Waiting for other computers. Press SPACE to start." 30
start_program D "$XDISPLAY_X" -l "$port_d" "127.0.0.1:$port_c"
wait_for_line D "Waiting for other computers. Press SPACE to start." 30
send_keys C " "
wait_for_line C "Initialization finished. Entering mainloop..." 30
wait_for_line D "Initialization finished. Entering mainloop..." 30
grep -q "Initializing application with 2 computer(s)..." "$E2E_WORK/D.log" ||
  fail "D did not start with 2 computers"
sleep 1
kill -KILL "$PID_C"
wait_for_line D "SoDistributionGroup state changed to NOT_ACTIVE. Shutting down application." 30
wait_for_exit D 30
[ "$STATUS_D" -eq 0 ] || fail "a running computer ended with $STATUS_D"
wait_for_line D "Done." 1
echo "group loss test passed"
