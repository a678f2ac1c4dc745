#!/usr/bin/env bash
# An observer that comes before the start: it waits with the group (its own
# SPACE starts nothing), starts with it without being counted among its
# computers, survives the loss of the group's first computer (which
# sequences the group), may not step B in a group that does not let it,
# and ends in order on SIGTERM; the computers too.
# An observer without a group to watch ends at once with 4; a closed group
# takes an observer only with its key.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X
start_xvfb O

# Nobody listens at the address: a line that says why, and 4.
nobody="$(free_port)"
start_program N "$XDISPLAY_O" --observe "127.0.0.1:$nobody"
wait_for_exit N 30
[ "$STATUS_N" -eq 4 ] || fail "an observer without a group ended with $STATUS_N"
wait_for_line N "Could not observe the group at 127.0.0.1:$nobody:" 1

umask 077
head -c 32 /dev/urandom >"$E2E_WORK/group.key"
port_k="$(free_port)"
start_program K "$XDISPLAY_X" -l "$port_k" -particles 4 --group-key-file "$E2E_WORK/group.key"
wait_for_line K "Waiting for other computers. Press SPACE to start." 30
start_program NOKEY "$XDISPLAY_O" --observe "127.0.0.1:$port_k"
wait_for_exit NOKEY 30
[ "$STATUS_NOKEY" -eq 4 ] || fail "an observer without the key ended with $STATUS_NOKEY"
wait_for_line NOKEY "Could not observe the group at 127.0.0.1:$port_k: the other computer's group is closed" 1
start_program KEY "$XDISPLAY_O" --group-key-file "$E2E_WORK/group.key" --observe "127.0.0.1:$port_k"
wait_for_line KEY "Observing the group at 127.0.0.1:$port_k: it waits for the start with 1 computer(s) so far, 4 particle(s) each." 30
kill -TERM "$PID_KEY" "$PID_K"
for name in KEY K; do
  wait_for_exit "$name" 30
  var="STATUS_$name"
  [ "${!var}" -eq 0 ] || fail "$name ended with ${!var}"
done

port_c="$(free_port)"
port_d="$(free_port)"
start_program C "$XDISPLAY_X" -l "$port_c" -particles 20
wait_for_line C "Waiting for other computers. Press SPACE to start." 30
start_program D "$XDISPLAY_X" -l "$port_d" -particles 20 "127.0.0.1:$port_c"
wait_for_line D "Waiting for other computers. Press SPACE to start." 30
wait_for_line C "joined; the group has 2 computer(s)." 30
start_program O "$XDISPLAY_O" --observe "127.0.0.1:$port_c"
wait_for_line O "Observing the group at 127.0.0.1:$port_c: it waits for the start with 2 computer(s) so far, 20 particle(s) each." 30
wait_for_line O "Waiting for the group to start" 5

send_keys O " "
wait_for_line O "SPACE pressed. This computer only watches" 10
sleep 1
grep -q "startSimulationTransaction" "$E2E_WORK/C.log" &&
  fail "the observer's SPACE started the group"

send_keys D " "
for name in C D O; do
  wait_for_line "$name" "startSimulationTransaction commited." 30
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
for name in C D O; do
  grep -q "Initializing application with 2 computer(s)..." "$E2E_WORK/$name.log" ||
    fail "$name did not start with 2 computers"
done
grep -q "joined; the group has 3 computer(s)." "$E2E_WORK/C.log" &&
  fail "C counted the observer as a computer of the group"

# The group's first computer is lost: D sequences now; the observer says
# so and goes on.
sleep 1
kill -KILL "$PID_C"
wait_for_line D ":$port_c left; the group has 1 computer(s); this computer sequences it now." 30
wait_for_line O ":$port_c left; the group has 1 computer(s); computer " 30
sleep 2
kill -0 "$PID_O" 2>/dev/null || fail "the observer ended with the group's first computer"
grep -q "NOT_ACTIVE" "$E2E_WORK/O.log" && fail "the observer's group ended with its first computer"
area_o="$(render_area "$XDISPLAY_O")" || fail "the observer shows no window"
area_shot "$XDISPLAY_O" "$area_o" "$E2E_WORK/o1.png"
sleep 1
area_shot "$XDISPLAY_O" "$area_o" "$E2E_WORK/o2.png"
same_image "$E2E_WORK/o1.png" "$E2E_WORK/o2.png" &&
  fail "the observer's window stopped updating after the failover"

# The group was started without --observers-may-write: the observer's B++
# sends nothing and says why, once.
click_at "$XDISPLAY_O" "$area_o" 212 156   # "B++" on the observer
wait_for_line O "only watches an open group whose computers do not let observers step B, E and Ratio" 10
grep -q "Refused a transaction" "$E2E_WORK/D.log" && fail "the observer's click reached the group"

kill -TERM "$PID_O"
wait_for_exit O 30
[ "$STATUS_O" -eq 0 ] || fail "the observer ended with $STATUS_O after SIGTERM"
wait_for_line O "Done." 1
sleep 1
kill -0 "$PID_D" 2>/dev/null || fail "D ended when the observer left"
kill -TERM "$PID_D"
wait_for_exit D 30
[ "$STATUS_D" -eq 0 ] || fail "D ended with $STATUS_D"
wait_for_line D "Done." 1
echo "observe start test passed"
