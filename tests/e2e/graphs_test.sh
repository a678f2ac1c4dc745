#!/usr/bin/env bash
# With -graphs the window's right half shows the five performance graphs,
# which scroll as the program runs; without it, nothing but the overlay is
# left once the machine and the particles are switched off.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

style_label=(40 49)
# The graphs' panels are dark blue: thousands of pixels each.
min_graph_pixels=10000

# G runs with -graphs, N without, each on its own X server.
start_xvfb G
start_xvfb N
port_g="$(free_port)"
port_n="$(free_port)"
start_program G "$XDISPLAY_G" -l "$port_g" -graphs
start_program N "$XDISPLAY_N" -l "$port_n"
for name in G N; do
  wait_for_line "$name" "Waiting for other computers. Press SPACE to start." 30
  send_keys "$name" " "
done
for name in G N; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
area_g="$(render_area "$XDISPLAY_G")" || fail "G shows no window"
area_n="$(render_area "$XDISPLAY_N")" || fail "N shows no window"

# Switches off the machine and the particles, once the overlay is drawn.
overlay_drawn() {
  area_shot "$1" "$2" "$E2E_WORK/overlay.png" "110x26+14+142"
  [ "$(colour_count "$E2E_WORK/overlay.png")" -gt 1 ]
}
for name in G N; do
  display_var="XDISPLAY_$name"
  area_var="area_${name,,}"
  retry_until 30 overlay_drawn "${!display_var}" "${!area_var}" || fail "$name shows no overlay"
  click_label "${!display_var}" "${!area_var}" "${style_label[@]}"   # Style : 3D-Texture
  click_label "${!display_var}" "${!area_var}" "${style_label[@]}"   # Style : Nothing
  hide_machine "${!display_var}" "${!area_var}"
done

graphs_shown() {
  count_particles "$XDISPLAY_G" "$area_g" "$E2E_WORK/graphs.png"
  [ "$BLUE" -ge "$min_graph_pixels" ] && [ "$RED" -eq 0 ]
}
retry_until 30 graphs_shown || true
echo "with -graphs: $BLUE blue and $RED red pixels below the overlay"
[ "$BLUE" -ge "$min_graph_pixels" ] || fail "-graphs shows no graphs ($BLUE blue pixels)"
[ "$RED" -eq 0 ] || fail "the machine still shows with -graphs"
graphs_scroll() {
  area_shot "$XDISPLAY_G" "$area_g" "$E2E_WORK/graphs-later.png" \
    "$(awk '{ print $3 "x" ($4 - 230) "+0+230" }' <<<"$area_g")"
  ! same_image "$E2E_WORK/graphs.png" "$E2E_WORK/graphs-later.png"
}
retry_until 30 graphs_scroll || fail "the graphs do not move"

# Once the machine is gone, no graph may be left.
nothing_left() {
  count_particles "$XDISPLAY_N" "$area_n" "$E2E_WORK/no-graphs.png"
  [ "$RED" -eq 0 ]
}
retry_until 30 nothing_left || fail "the machine still shows without -graphs"
echo "without -graphs: $BLUE blue pixels below the overlay"
[ "$BLUE" -eq 0 ] || fail "graphs show without -graphs ($BLUE blue pixels)"

kill -TERM "$PID_G" "$PID_N"
for name in G N; do
  wait_for_exit "$name" 30
  var="STATUS_$name"
  [ "${!var}" -eq 0 ] || fail "$name ended with ${!var}"
done
echo "graphs test passed"
