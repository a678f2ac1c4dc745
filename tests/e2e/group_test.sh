#!/usr/bin/env bash
# Two computers on loopback, each on its own X server: the second joins the
# first; a space on the second one's standard input starts both with 2
# computers; a click on "B++" in one window reaches the other's B label; a
# click on the view label changes only the window clicked; both windows show
# the particles of both computers; SIGTERM ends the second one in order while
# the first runs on, no longer showing the second one's particles.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

port_a="$(free_port)"
port_b="$(free_port)"
start_xvfb A
start_xvfb B
start_program A "$XDISPLAY_A" -l "$port_a" -particles 40 --speed 0.5
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_B" -l "$port_b" -particles 40 --speed 0.5 "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30

send_keys B " "
wait_for_line B "SPACE pressed. Sending startSimulationTransaction..." 5
for name in A B; do
  wait_for_line "$name" "startSimulationTransaction commited." 30
  wait_for_line "$name" "Initializing application with 2 computer(s)..." 10
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done

area_a="$(render_area "$XDISPLAY_A")" || fail "A shows no window"
area_b="$(render_area "$XDISPLAY_B")" || fail "B shows no window"

# Label regions in render-area pixels: the B value (row 4, column 1) and the
# view label (row 1, column 3).
b_label="110x26+14+142"
view_label="150x26+192+35"

# drawn DISPLAY AREA FILE REGION: the region shot into FILE shows something.
drawn() {
  area_shot "$1" "$2" "$3" "$4"
  [ "$(colour_count "$3")" -gt 1 ]
}
# changed DISPLAY AREA FILE REGION BEFORE: the region differs from BEFORE.
changed() {
  area_shot "$1" "$2" "$3" "$4"
  ! same_image "$5" "$3"
}

for name in A B; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  for label in "$b_label" "$view_label"; do
    retry_until 30 drawn "${!display_var}" "${!area_var}" "$E2E_WORK/drawn.png" "$label" ||
      fail "$name shows no overlay"
  done
done
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/b-before.png" "$b_label"
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/bview-before.png" "$view_label"
click_at "$XDISPLAY_A" "$area_a" 212 156   # "B++" on A
retry_until 30 changed "$XDISPLAY_B" "$area_b" "$E2E_WORK/b-after.png" "$b_label" \
  "$E2E_WORK/b-before.png" || fail "the B label on B did not change after B++ on A"

area_shot "$XDISPLAY_A" "$area_a" "$E2E_WORK/aview-before.png" "$view_label"
click_at "$XDISPLAY_A" "$area_a" 212 49    # "View : All" on A
retry_until 30 changed "$XDISPLAY_A" "$area_a" "$E2E_WORK/aview-after.png" "$view_label" \
  "$E2E_WORK/aview-before.png" || fail "the view label on A did not change when clicked"
# B was drawn all along; a change on A that had reached it would show by now.
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/bview-after.png" "$view_label"
same_image "$E2E_WORK/bview-before.png" "$E2E_WORK/bview-after.png" ||
  fail "the view label on B changed after a click on A"

# Hide the machine on both (A: Simple -> Nothing; B: All -> Simple ->
# Nothing), so only particles remain below the overlay.
click_label "$XDISPLAY_A" "$area_a" 212 49
hide_machine "$XDISPLAY_B" "$area_b"
both_computers_shown() {
  count_particles "$1" "$2" "$3"
  [ "$BLUE" -gt 0 ] && [ "$RED" -gt 0 ]
}
for name in A B; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  retry_until 30 both_computers_shown "${!display_var}" "${!area_var}" \
    "$E2E_WORK/particles-$name.png" || true
  echo "$name shows $BLUE blue and $RED red particle pixels"
  [ "$BLUE" -gt 0 ] || fail "$name shows no particle of the first computer"
  [ "$RED" -gt 0 ] || fail "$name shows no particle of the second computer"
done

kill -TERM "$PID_B"
wait_for_exit B 30
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B after SIGTERM"
wait_for_line B "Number of opened connections (before closing attempt):" 1
wait_for_line B "Done." 1
# B's particles no longer stay frozen in A's window; A's own fly on.
only_first_computer_shown() {
  count_particles "$XDISPLAY_A" "$area_a" "$E2E_WORK/particles-A-alone.png"
  [ "$RED" -eq 0 ]
}
retry_until 30 only_first_computer_shown || true
echo "after B left, A shows $BLUE blue and $RED red particle pixels"
[ "$RED" -eq 0 ] || fail "A still shows the particles of B, which left"
[ "$BLUE" -gt 0 ] || fail "A no longer shows its own particles"
kill -0 "$PID_A" 2>/dev/null || fail "A ended when B left"
grep -q "NOT_ACTIVE" "$E2E_WORK/A.log" && fail "A left its running state when B left"

kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "A ended with $STATUS_A after SIGTERM"
echo "group test passed"
