#!/usr/bin/env bash
# With -graphs the window's right half shows the five performance graphs,
# which scroll as the program runs; without it, nothing but the overlay is
# left once the machine and the particles are switched off.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

style_label=(40 49)
# The graphs' panels are dark blue: thousands of pixels each.
min_graph_pixels=10000

start_xvfb X

# run_and_count NAME ARGS...: starts the program, switches off the machine
# and the particles, waits for the picture to settle and sets BLUE to its
# blue pixels below the overlay.
run_and_count() {
  local name="$1" port
  shift
  port="$(free_port)"
  start_program "$name" "$XDISPLAY_X" -l "$port" "$@"
  wait_for_line "$name" "Waiting for other computers. Press SPACE to start." 30
  send_keys "$name" " "
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
  area="$(render_area "$XDISPLAY_X")" || fail "$name shows no window"
  overlay_drawn() {
    area_shot "$XDISPLAY_X" "$area" "$E2E_WORK/overlay.png" "110x26+14+142"
    [ "$(colour_count "$E2E_WORK/overlay.png")" -gt 1 ]
  }
  retry_until 30 overlay_drawn || fail "$name shows no overlay"
  click_label "$XDISPLAY_X" "$area" "${style_label[@]}"   # Style : 3D-Texture
  click_label "$XDISPLAY_X" "$area" "${style_label[@]}"   # Style : Nothing
  hide_machine "$XDISPLAY_X" "$area"
}

run_and_count G -graphs
graphs_shown() {
  count_particles "$XDISPLAY_X" "$area" "$E2E_WORK/graphs.png"
  [ "$BLUE" -ge "$min_graph_pixels" ] && [ "$RED" -eq 0 ]
}
retry_until 30 graphs_shown || true
echo "with -graphs: $BLUE blue and $RED red pixels below the overlay"
[ "$BLUE" -ge "$min_graph_pixels" ] || fail "-graphs shows no graphs ($BLUE blue pixels)"
[ "$RED" -eq 0 ] || fail "the machine still shows"
graphs_scroll() {
  count_particles "$XDISPLAY_X" "$area" "$E2E_WORK/graphs-later.png"
  ! same_image "$E2E_WORK/graphs.png" "$E2E_WORK/graphs-later.png"
}
retry_until 30 graphs_scroll || fail "the graphs do not move"
kill -TERM "$PID_G"
wait_for_exit G 30
[ "$STATUS_G" -eq 0 ] || fail "the run with -graphs ended with $STATUS_G"

run_and_count N
# Once the machine is gone, no graph may be left.
nothing_left() {
  count_particles "$XDISPLAY_X" "$area" "$E2E_WORK/no-graphs.png"
  [ "$RED" -eq 0 ]
}
retry_until 30 nothing_left || fail "the machine still shows"
echo "without -graphs: $BLUE blue pixels below the overlay"
[ "$BLUE" -eq 0 ] || fail "graphs show without -graphs ($BLUE blue pixels)"
kill -TERM "$PID_N"
wait_for_exit N 30
[ "$STATUS_N" -eq 0 ] || fail "the run without -graphs ended with $STATUS_N"
echo "graphs test passed"
