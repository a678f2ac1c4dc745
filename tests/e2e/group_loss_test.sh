#!/usr/bin/env bash
# Losing the first computer of a group (it sequences the group's
# transactions) does not end the others: the next computer takes over, while
# they wait for the start and while they run, and each says which computer
# left and which sequences the group now, naming each by one address.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X
start_xvfb Y

# While waiting: B goes on alone and can still start.
port_a="$(free_port)"
port_b="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_X" -l "$port_b" "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
wait_for_line A "joined; the group has 2 computer(s)." 30
kill -KILL "$PID_A"
wait_for_line B "left; the group has 1 computer(s); this computer sequences it now." 30
grep -q "NOT_ACTIVE" "$E2E_WORK/B.log" && fail "B's group ended with its first computer"
# One computer, one address: B joined A at 127.0.0.1, yet every line names
# A as the line of its leaving does.
wait_for_line B "which sequenced the group" 10
left="$(sed -n "s/^Computer \([0-9.]*:$port_a\) left;.*/\1/p" "$E2E_WORK/B.log" | head -n1)"
[ -n "$left" ] || fail "B's line of A's leaving names no address"
others="$(grep -oE "[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:$port_a\b" "$E2E_WORK/B.log" | sort -u | grep -vxF "$left" || true)"
[ -z "$others" ] || fail "B names A as $left and as $others"
send_keys B " "
wait_for_line B "Initializing application with 1 computer(s)..." 30
kill -TERM "$PID_B"
wait_for_exit B 30
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B"

# While running: a group of three loses its first computer; the other two
# keep running and drawing, and end in order later.
port_c="$(free_port)"
port_d="$(free_port)"
port_e="$(free_port)"
start_program C "$XDISPLAY_X" -l "$port_c"
wait_for_line C "Waiting for other computers. Press SPACE to start." 30
start_program D "$XDISPLAY_Y" -l "$port_d" "127.0.0.1:$port_c"
wait_for_line D "Waiting for other computers. Press SPACE to start." 30
start_program E "$XDISPLAY_X" -l "$port_e" "127.0.0.1:$port_c"
wait_for_line E "Waiting for other computers. Press SPACE to start." 30
wait_for_line C "joined; the group has 3 computer(s)." 30
send_keys C " "
for name in C D E; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 60
  grep -q "Initializing application with 3 computer(s)..." "$E2E_WORK/$name.log" ||
    fail "$name did not start with 3 computers"
done
# Hide the machine on D (All -> Simple -> Nothing), so only particles remain
# below the overlay: C's (the first computer's, blue) among them.
area="$(render_area "$XDISPLAY_Y")" || fail "no render area on D's display"
hide_machine "$XDISPLAY_Y" "$area"
first_computer_shown() {
  count_particles "$XDISPLAY_Y" "$area" "$E2E_WORK/d-three.png"
  [ "$BLUE" -gt 0 ]
}
retry_until 30 first_computer_shown || true
echo "with three computers, D shows $BLUE blue particle pixels"
[ "$BLUE" -gt 0 ] || fail "D shows no particle of the first computer"
kill -KILL "$PID_C"
for name in D E; do
  wait_for_line "$name" ":$port_c left; the group has 2 computer(s);" 30
done
# The lost first computer's particles are no longer drawn on D.
first_computer_gone() {
  count_particles "$XDISPLAY_Y" "$area" "$E2E_WORK/d-two.png"
  [ "$BLUE" -eq 0 ]
}
retry_until 30 first_computer_gone || true
echo "after the first computer was lost, D shows $BLUE blue particle pixels"
[ "$BLUE" -eq 0 ] || fail "D still shows the particles of the first computer, which was lost"
grep -q ":$port_c left; the group has 2 computer(s); this computer sequences it now." \
  "$E2E_WORK/D.log" || fail "D does not say that it sequences the group now"
grep -q ":$port_c left; the group has 2 computer(s); computer .*:$port_d sequences it now." \
  "$E2E_WORK/E.log" || fail "E does not name D as the new sequencer"

# Both keep running: D's window still changes (its particles fly).
area_shot "$XDISPLAY_Y" "$area" "$E2E_WORK/d1.png"
window_changes() {
  area_shot "$XDISPLAY_Y" "$area" "$E2E_WORK/d2.png"
  ! same_image "$E2E_WORK/d1.png" "$E2E_WORK/d2.png"
}
retry_until 30 window_changes || fail "D's window stopped updating"
for name in D E; do
  grep -q "NOT_ACTIVE" "$E2E_WORK/$name.log" && fail "$name's group ended with its first computer"
  var="PID_$name"
  kill -0 "${!var}" 2>/dev/null || fail "$name ended"
done

end_in_order D E
echo "group loss test passed"
