#!/usr/bin/env bash
# The classroom look. With --classroom the window looks down at the orbits,
# framed so that they fill most of it, and the particles' trajectories show
# as a spiral in the bright form of their computer's colour: within 20 s at
# the default speed, the trajectory colour lies on at least three rings
# around the centre (the spiral's turns). C turns the look off (the start view comes back, with
# the dark particle colour and no trajectories) and on again. An observer
# with --classroom, which simulates nothing, draws the same spiral from the
# positions the group sends it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The first computer's particles in their classroom colour, light blue
# (0.45, 0.70, 1.0; src/app/Palette.cpp).
trajectory_colour=(115 179 255)
# How far a pixel's colour may be from it (dots are smoothed at their rim):
# about 30 in each channel.
fuzz=12%
# Rays from the window's centre along which the rings are counted, and how
# many of them must cross the wanted number of rings: a spiral's turns
# cross most rays once each.
rays=32
rays_needed=8

# rings FILE: the number of rings of the trajectory colour that at least
# rays_needed of the rays from the image's centre cross (a ring is a run of
# such pixels, apart from the next by at least three other pixels), then
# the total of such pixels.
rings() {
  local size w h
  size="$(identify -format '%w %h' "$1")"
  read -r w h <<<"$size"
  # The pixels of the colour turned white and everything else black, so
  # that only they are listed.
  local colour="rgb(${trajectory_colour[0]},${trajectory_colour[1]},${trajectory_colour[2]})"
  convert "$1" -fuzz "$fuzz" -fill '#000000' +opaque "$colour" \
    -fill '#ffffff' -opaque "$colour" -depth 8 txt:- | { grep -F '#FFFFFF' || true; } |
    awk -v w="$w" -v h="$h" -v rays="$rays" -v need="$rays_needed" '
    { split($1, p, /[,:]/); hit[p[1] + 0, p[2] + 0] = 1; total++ }
    END {
      reach = (w < h ? w : h) / 2
      for (k = 0; k < rays; k++) {
        a = 2 * 3.14159265 * k / rays; runs = 0; gap = 3
        for (r = 0; r < reach; r++) {
          x = int(w / 2 + r * cos(a)); y = int(h / 2 + r * sin(a))
          if ((x, y) in hit) { if (gap >= 3) runs++; gap = 0 } else gap++
        }
        crossed[runs]++
      }
      # The most rings that enough rays cross.
      n = 0; count = 0
      for (m = rays; m >= 1; m--) { count += crossed[m]; if (count >= need) { n = m; break } }
      print n, total + 0 }'
}

# wait_for_rings AT_LEAST SECONDS NAME [START]: waits until a shot of the
# render area, taken within SECONDS of START (default now, in $SECONDS),
# shows the trajectory colour on AT_LEAST rings.
wait_for_rings() {
  local need="$1" seconds="$2" name="$3" start="${4:-$SECONDS}" taken
  while :; do
    taken=$((SECONDS - start))
    area_shot "${SHOT_DISPLAY:-$XDISPLAY_X}" "$area" "$E2E_WORK/$name.png"
    read -r n total <<<"$(rings "$E2E_WORK/$name.png")"
    if [ "$n" -ge "$need" ]; then
      echo "$name: trajectory colour on $n rings ($total pixels) in a shot after $taken s"
      return 0
    fi
    [ "$taken" -lt "$seconds" ] ||
      fail "$name: the trajectory colour is on $n rings ($total pixels) after $seconds s"
    sleep 0.5
  done
}

# wait_for_no_colour SECONDS NAME: waits until a shot holds (next to) no
# pixel of the trajectory colour.
wait_for_no_colour() {
  local seconds="$1" name="$2" start=$SECONDS
  local taken
  while :; do
    taken=$((SECONDS - start))
    area_shot "$XDISPLAY_X" "$area" "$E2E_WORK/$name.png"
    read -r _ total <<<"$(rings "$E2E_WORK/$name.png")"
    if [ "$total" -le 3 ]; then
      echo "$name: no trajectory colour in a shot after $taken s"
      return 0
    fi
    [ "$taken" -lt "$seconds" ] ||
      fail "$name: still $total pixels of the trajectory colour after $seconds s"
    sleep 0.5
  done
}

start_xvfb X
port="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port" --classroom
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
send_keys A " "
wait_for_line A "Initialization finished. Entering mainloop..." 30
started=$SECONDS
area="$(render_area "$XDISPLAY_X")" || fail "no window"
read -r ax ay aw ah <<<"$area"
# Keys go to the window under the pointer: park it low in the window, away
# from the overlay.
DISPLAY="$XDISPLAY_X" xdotool mousemove $((ax + aw / 2)) $((ay + ah - 10))

wait_for_rings 3 20 classroom "$started"

# Off: the start view, dark particles, trajectories hidden again.
DISPLAY="$XDISPLAY_X" xdotool key c
wait_for_no_colour 20 off

# On again: the spiral, drawn on since the look was first on.
DISPLAY="$XDISPLAY_X" xdotool key c
wait_for_rings 3 20 on_again

# An observer of the running group, on a screen of its own: every path it
# draws is another computer's.
start_xvfb Y
start_program O "$XDISPLAY_Y" --classroom --observe "127.0.0.1:$port"
wait_for_line O "Initialization finished. Entering mainloop..." 60
area="$(render_area "$XDISPLAY_Y")" || fail "no observer window"
read -r ax ay aw ah <<<"$area"
DISPLAY="$XDISPLAY_Y" xdotool mousemove $((ax + aw / 2)) $((ay + ah - 10))
SHOT_DISPLAY="$XDISPLAY_Y" wait_for_rings 3 60 observer

kill -TERM "$PID_O"
wait_for_exit O 30
[ "$STATUS_O" -eq 0 ] || fail "the observer's exit status $STATUS_O after SIGTERM"
kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "exit status $STATUS_A after SIGTERM"
echo "classroom test passed"
