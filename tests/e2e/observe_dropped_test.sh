#!/usr/bin/env bash
# An observer that stops taking the group's stream is dropped by the
# computer that feeds it while the group runs on, and when it goes on it
# says what happened, finds the group again and catches up anew.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

port_a="$(free_port)"
port_b="$(free_port)"
start_program A "" -l "$port_a" -particles 200 --no-window
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "" -l "$port_b" -particles 200 --no-window "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
for name in A B; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done

# It asks the group's first computer, which sends it on to the other.
start_program O "" --observe "127.0.0.1:$port_a" --no-window
wait_for_line O "Caught up with the group in" 30
wait_for_line B "watches the group." 10 || fail "B does not feed the observer"

kill -STOP "$PID_O"
wait_for_line B "Dropped the observer at" 90 || {
  kill -CONT "$PID_O"
  fail "the observer that takes nothing was not dropped"
}
kill -CONT "$PID_O"
wait_for_line O "Lost the computer that feeds the watched group" 30 ||
  fail "the observer did not say that it lost the group"
wait_for_line O "Watching the group again through" 30 ||
  fail "the observer did not find the group again"
grep -q "Lost computer" "$E2E_WORK/A.log" "$E2E_WORK/B.log" &&
  fail "a computer of the group was lost"
grep -q "has ended for this computer" "$E2E_WORK/O.log" &&
  fail "the observer's group ended"
echo "PASS"
