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
sleep 2

# Label regions in render-area pixels: the B value (row 4, column 1) and the
# view label (row 1, column 3).
b_label="110x26+14+142"
view_label="150x26+192+35"

area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/b-before.png" "$b_label"
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/bview-before.png" "$view_label"
click_at "$XDISPLAY_A" "$area_a" 212 156   # "B++" on A
sleep 2
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/b-after.png" "$b_label"
same_image "$E2E_WORK/b-before.png" "$E2E_WORK/b-after.png" &&
  fail "the B label on B did not change after B++ on A"

area_shot "$XDISPLAY_A" "$area_a" "$E2E_WORK/aview-before.png" "$view_label"
click_at "$XDISPLAY_A" "$area_a" 212 49    # "View : All" on A
sleep 1
area_shot "$XDISPLAY_A" "$area_a" "$E2E_WORK/aview-after.png" "$view_label"
area_shot "$XDISPLAY_B" "$area_b" "$E2E_WORK/bview-after.png" "$view_label"
same_image "$E2E_WORK/aview-before.png" "$E2E_WORK/aview-after.png" &&
  fail "the view label on A did not change when clicked"
same_image "$E2E_WORK/bview-before.png" "$E2E_WORK/bview-after.png" ||
  fail "the view label on B changed after a click on A"

# Hide the machine on both (A: Simple -> Nothing; B: All -> Simple ->
# Nothing), so only particles remain below the overlay.
click_at "$XDISPLAY_A" "$area_a" 212 49
click_at "$XDISPLAY_B" "$area_b" 212 49
sleep 0.5
click_at "$XDISPLAY_B" "$area_b" 212 49
sleep 2
for name in A B; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  read -r _ _ w h <<<"${!area_var}"
  area_shot "${!display_var}" "${!area_var}" "$E2E_WORK/particles-$name.png" \
    "$((w))x$((h - 230))+0+230"
  blue="$(count_pixels "$E2E_WORK/particles-$name.png" blue)"
  red="$(count_pixels "$E2E_WORK/particles-$name.png" red)"
  echo "$name shows $blue blue and $red red particle pixels"
  [ "$blue" -gt 0 ] || fail "$name shows no particle of the first computer"
  [ "$red" -gt 0 ] || fail "$name shows no particle of the second computer"
done

kill -TERM "$PID_B"
wait_for_exit B 30
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B after SIGTERM"
wait_for_line B "Number of opened connections (before closing attempt):" 1
wait_for_line B "Done." 1
sleep 1
kill -0 "$PID_A" 2>/dev/null || fail "A ended when B left"
grep -q "NOT_ACTIVE" "$E2E_WORK/A.log" && fail "A left its running state when B left"
# B's particles no longer stay frozen in A's window; A's own fly on.
read -r _ _ w h <<<"$area_a"
area_shot "$XDISPLAY_A" "$area_a" "$E2E_WORK/particles-A-alone.png" \
  "$((w))x$((h - 230))+0+230"
blue="$(count_pixels "$E2E_WORK/particles-A-alone.png" blue)"
red="$(count_pixels "$E2E_WORK/particles-A-alone.png" red)"
echo "after B left, A shows $blue blue and $red red particle pixels"
[ "$red" -eq 0 ] || fail "A still shows the particles of B, which left"
[ "$blue" -gt 0 ] || fail "A no longer shows its own particles"

kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "A ended with $STATUS_A after SIGTERM"
echo "group test passed"
