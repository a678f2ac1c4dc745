#!/usr/bin/env bash
# A second start transaction that commits while the simulation runs: both
# computers of a group press SPACE, the second before the first one's start
# has reached it (its incoming messages are held back). The first start
# starts the group; the second only prints its line again on every
# computer, from the running simulation, which goes on.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

port_a="$(free_port)"
port_b="$(free_port)"
start_xvfb A
start_xvfb B
start_program A "$XDISPLAY_A" -l "$port_a" --sim-latency 1500
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "$XDISPLAY_B" -l "$port_b" "127.0.0.1:$port_a"
wait_for_line B "Waiting for other computers. Press SPACE to start." 30
wait_for_line A "joined; the group has 2 computer(s)." 30

send_keys B " "
wait_for_line B "SPACE pressed. Sending startSimulationTransaction..." 5
send_keys A " "
wait_for_line A "SPACE pressed. Sending startSimulationTransaction..." 5
for name in A B; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 60
  wait_for_line "$name" "startSimulationTransaction commited." 30 2
done
area_a="$(render_area "$XDISPLAY_A")" || fail "A shows no window"
area_b="$(render_area "$XDISPLAY_B")" || fail "B shows no window"

for name in A B; do
  log="$E2E_WORK/$name.log"
  [ "$(grep -c "^Initializing application with" "$log")" -eq 1 ] ||
    fail "$name initialized more than once"
  grep -q "^Initializing application with 2 computer(s)...$" "$log" ||
    fail "$name did not start with 2 computers"
  # The second commit is printed from the running simulation.
  awk '/^Initializing application with/ { started = 1 }
       /^startSimulationTransaction commited.$/ && started { late++ }
       END { exit late >= 1 ? 0 : 1 }' "$log" ||
    fail "$name printed no commit after the start"
  grep -q "NOT_ACTIVE" "$log" && fail "$name's group ended after the second start"
  var="PID_$name"
  kill -0 "${!var}" 2>/dev/null || fail "$name ended after the second start"
done

# Both still run: their windows change.
for name in A B; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  area_shot "${!display_var}" "${!area_var}" "$E2E_WORK/$name-1.png"
  window_changes() {
    area_shot "${!display_var}" "${!area_var}" "$E2E_WORK/$name-2.png"
    ! same_image "$E2E_WORK/$name-1.png" "$E2E_WORK/$name-2.png"
  }
  retry_until 30 window_changes || fail "$name's window stopped updating"
done

end_in_order A B
echo "second start test passed"
