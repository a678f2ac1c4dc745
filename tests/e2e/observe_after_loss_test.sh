#!/usr/bin/env bash
# An observer that comes after a computer of the group has left: the group's
# computers keep that computer's block of particles (hidden), and so does
# the observer, which learns from the group whose blocks there were at the
# start. Three computers start; the
# second leaves; an observer comes and shows the particles of the first
# (blue) and the third (olive), none of the second (red), and follows them.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X
start_xvfb O

port_a="$(free_port)"
port_b="$(free_port)"
port_c="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a" -particles 30 --speed 0.5
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_X" -l "$port_b" -particles 30 --speed 0.5 "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
start_program C "$XDISPLAY_X" -l "$port_c" -particles 30 --speed 0.5 "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 3 computer(s)." 30
send_keys A " "
for name in A B C; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 60
done
sleep 1
kill -TERM "$PID_B"
wait_for_exit B 30
[ "$STATUS_B" -eq 0 ] || fail "B ended with $STATUS_B"
wait_for_line A ":$port_b left; the group has 2 computer(s)." 30
sleep 1

start_program O "$XDISPLAY_O" --observe "127.0.0.1:$port_a"
wait_for_line O "Observing the group at 127.0.0.1:$port_a: it runs with 2 computer(s) x 30 particle(s)." 30
wait_for_line O "1 computer(s) had left the group before this computer came: it has 3 block(s) of 30 particle(s)" 30
wait_for_line O "Initialization finished. Entering mainloop..." 30
area_o="$(render_area "$XDISPLAY_O")" || fail "the observer shows no window"
# Only particles below the overlay: View All -> Simple -> Nothing.
particles_shot "$XDISPLAY_O" "$area_o" "$E2E_WORK/particles-O.png" 2
blue="$(count_pixels "$E2E_WORK/particles-O.png" blue)"
red="$(count_pixels "$E2E_WORK/particles-O.png" red)"
olive="$(count_pixels "$E2E_WORK/particles-O.png" olive)"
echo "the observer shows $blue blue, $red red and $olive olive particle pixels"
[ "$blue" -gt 0 ] || fail "the observer shows no particle of the first computer"
[ "$olive" -gt 0 ] || fail "the observer shows no particle of the third computer"
[ "$red" -eq 0 ] || fail "the observer shows particles of the second computer, which left"
# Its scene is the group's from the first value on: nothing it was sent
# missed its place.
if grep -E "leads nowhere|fit no field" "$E2E_WORK/O.log"; then
  fail "values of the group found no place in the observer's scene"
fi

end_in_order O A C
echo "observe after loss test passed"
