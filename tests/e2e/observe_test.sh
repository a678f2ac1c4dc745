#!/usr/bin/env bash
# An observer that comes late: two computers run a group; a third program
# started with --observe joins it after the start, catches up, and its
# window shows the particles of both computers; a click on "B++" in its
# window changes B on the computers of the group (started to let observers
# write); SIGTERM ends the observer
# in order while the group runs on without noticing, and later ends the
# computers in order too.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

port_a="$(free_port)"
port_b="$(free_port)"
start_xvfb A
start_xvfb B
start_xvfb O
start_program A "$XDISPLAY_A" -l "$port_a" -particles 40 --speed 0.5 --observers-may-write
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_B" -l "$port_b" -particles 40 --speed 0.5 --observers-may-write "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
for name in A B; do
  wait_for_line "$name" "Initializing application with 2 computer(s)..." 30
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
area_a="$(render_area "$XDISPLAY_A")" || fail "A shows no window"
# The group runs a while before the observer comes: the particles are out.
sleep 1

# The observer's -particles is not the group's: the group's count wins. It
# goes through B, which is not the group's first computer.
start_program O "$XDISPLAY_O" -particles 7 --observers-may-write --observe "127.0.0.1:$port_b"
wait_for_line O "Observing the group at 127.0.0.1:$port_b: it runs with 2 computer(s) x 40 particle(s)." 30
wait_for_line O "Caught up with the group in" 30
wait_for_line O "Initialization finished. Entering mainloop..." 30
grep -q "Listening at" "$E2E_WORK/O.log" && fail "the observer listens"
grep -q "Wrong index of thisComputer" "$E2E_WORK/O.log" &&
  fail "the observer failed the members' index check"
area_o="$(render_area "$XDISPLAY_O")" || fail "the observer shows no window"

# Label regions in render-area pixels: the B value (row 4, column 1).
b_label="110x26+14+142"

# label_drawn DISPLAY AREA FILE: the B label is drawn (and shot into FILE).
label_drawn() {
  area_shot "$1" "$2" "$3" "$b_label"
  [ "$(colour_count "$3")" -gt 1 ]
}
# Clicks go to the overlay once it is drawn.
retry_until 30 label_drawn "$XDISPLAY_O" "$area_o" "$E2E_WORK/o-b.png" ||
  fail "the observer shows no B label"

# B++ in the observer's window reaches A's B label.
retry_until 30 label_drawn "$XDISPLAY_A" "$area_a" "$E2E_WORK/a-b-before.png" ||
  fail "A shows no B label"
click_at "$XDISPLAY_O" "$area_o" 212 156   # "B++" on the observer
label_changed() {
  area_shot "$XDISPLAY_A" "$area_a" "$E2E_WORK/a-b-after.png" "$b_label"
  ! same_image "$E2E_WORK/a-b-before.png" "$E2E_WORK/a-b-after.png"
}
retry_until 30 label_changed || fail "the B label on A did not change after B++ on the observer"

# Hide the machine in the observer's window (All -> Simple -> Nothing), so
# only particles remain below the overlay: blue ones of A, red ones of B.
hide_machine "$XDISPLAY_O" "$area_o"
both_computers_shown() {
  count_particles "$XDISPLAY_O" "$area_o" "$E2E_WORK/particles-O.png"
  [ "$BLUE" -gt 0 ] && [ "$RED" -gt 0 ]
}
retry_until 30 both_computers_shown || true
echo "the observer shows $BLUE blue and $RED red particle pixels"
[ "$BLUE" -gt 0 ] || fail "the observer shows no particle of the first computer"
[ "$RED" -gt 0 ] || fail "the observer shows no particle of the second computer"
# They fly: the observer follows the group.
area_shot "$XDISPLAY_O" "$area_o" "$E2E_WORK/o1.png"
window_changes() {
  area_shot "$XDISPLAY_O" "$area_o" "$E2E_WORK/o2.png"
  ! same_image "$E2E_WORK/o1.png" "$E2E_WORK/o2.png"
}
retry_until 30 window_changes || fail "the observer's window stopped updating"

# The observer leaves; the group notices nothing and runs on.
left_before="$(grep -c "left; the group has" "$E2E_WORK/A.log" || true)"
kill -TERM "$PID_O"
wait_for_exit O 30
[ "$STATUS_O" -eq 0 ] || fail "the observer ended with $STATUS_O after SIGTERM"
wait_for_line O "Done." 1
sleep 1
for name in A B; do
  var="PID_$name"
  kill -0 "${!var}" 2>/dev/null || fail "$name ended when the observer left"
  grep -q "NOT_ACTIVE" "$E2E_WORK/$name.log" && fail "$name's group ended when the observer left"
done
[ "$(grep -c "left; the group has" "$E2E_WORK/A.log" || true)" -eq "$left_before" ] ||
  fail "A counted the observer as a computer that left"

end_in_order A B
echo "observe test passed"
