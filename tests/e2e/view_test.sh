#!/usr/bin/env bash
# What the window shows of the particles. In "View : All" the particles
# inside the machine show through the half-transparent electrodes in their
# colour. The key T turns the camera to look down along the magnetic field,
# where the particles' orbits show as a ring around the machine's centre;
# F looks from the front, where they lie in a flat band; Home and H go back
# to the start view.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Render-area pixels: the overlay's labels (style and view), the
# rows below the overlay, and the electrodes' band in the start view left
# and right of the gap between them.
style_label=(40 49)
view_label=(212 49)
below_overlay_rows=230
left_electrode="58x50+385+318"
right_electrode="58x50+482+318"

# particle_pixels WITH WITHOUT: pixels that are clearly bluer in WITH than in
# WITHOUT (the same view with and without the dark-blue particles).
particle_pixels() {
  paste -d' ' <(convert "$1" -depth 8 txt:- | tail -n +2 | tr -c '0-9\n' ' ') \
              <(convert "$2" -depth 8 txt:- | tail -n +2 | tr -c '0-9\n' ' ') |
    awk '{ n = NF / 2
           with = $5 - $3; without = $(n + 5) - $(n + 3)
           if (with - without > 40) count++ }
         END { print count + 0 }'
}

# blue_extent FILE: "count left right top bottom" of the clearly blue
# pixels, the edges taken at the 2nd and 98th percentile so that the few
# particles leaving the machine by the beam exit do not count.
blue_extent() {
  local pixels="$E2E_WORK/blue-pixels"
  convert "$1" -depth 8 txt:- | awk '
    NR > 1 { split($1, p, /[,:]/); s = $0; sub(/^[^(]*\(/, "", s)
      split(s, c, /[,)]/); r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      if (b > r + 30 && b > g + 30) print p[1] + 0, p[2] + 0 }' >"$pixels"
  local n
  n="$(wc -l <"$pixels")"
  if [ "$n" -eq 0 ]; then
    echo "0 0 0 0 0"
    return
  fi
  local lo=$((n * 2 / 100 + 1)) hi=$((n * 98 / 100 + 1))
  echo "$n" \
    "$(cut -d' ' -f1 "$pixels" | sort -n | sed -n "${lo}p")" \
    "$(cut -d' ' -f1 "$pixels" | sort -n | sed -n "${hi}p")" \
    "$(cut -d' ' -f2 "$pixels" | sort -n | sed -n "${lo}p")" \
    "$(cut -d' ' -f2 "$pixels" | sort -n | sed -n "${hi}p")"
}

# quadrants FILE CX CY: how many of the four quadrants around (CX, CY) hold
# clearly blue pixels.
quadrants() {
  convert "$1" -depth 8 txt:- | awk -v cx="$2" -v cy="$3" '
    NR > 1 { split($1, p, /[,:]/); s = $0; sub(/^[^(]*\(/, "", s)
      split(s, c, /[,)]/); r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      if (b > r + 30 && b > g + 30) q[(p[1] < cx) * 2 + (p[2] < cy)] = 1 }
    END { print length(q) }'
}

key() {
  DISPLAY="$XDISPLAY_X" xdotool key "$1"
  sleep 0.5
}

# A click on a label. The pointer is parked in the window first: a synced
# move to where the pointer already is would wait for a motion that never
# comes. Between clicks it stays in the window, where keys go.
park_pointer() {
  DISPLAY="$XDISPLAY_X" xdotool mousemove $((ax + aw / 2)) $((ay + ah - 10))
}
click() {
  park_pointer
  click_at "$XDISPLAY_X" "$area" "$1" "$2"
  sleep 0.5
}

start_xvfb X
port="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port" -particles 200 --speed 1
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
send_keys A " "
wait_for_line A "Initialization finished. Entering mainloop..." 30
area="$(render_area "$XDISPLAY_X")" || fail "no window"
read -r ax ay aw ah <<<"$area"
# Keys go to the window under the pointer.
park_pointer
sleep 6

# Particles behind the electrodes, against the same view without particles.
# How many stand behind them at one moment varies (on a loaded machine the
# particles may still be near the centre), so the particles are taken a few
# times, a second apart, until enough show.
shots="$E2E_WORK"
click "${style_label[@]}"   # Style : 3D-Texture
click "${style_label[@]}"   # Style : Nothing
sleep 1
area_shot "$XDISPLAY_X" "$area" "$shots/machine.png"
click "${style_label[@]}"   # Style : Balls
for attempt in $(seq 1 10); do
  sleep 1
  area_shot "$XDISPLAY_X" "$area" "$shots/balls.png"
  behind=0
  for region in "$left_electrode" "$right_electrode"; do
    convert "$shots/balls.png" -crop "$region" +repage "$shots/with.png"
    convert "$shots/machine.png" -crop "$region" +repage "$shots/without.png"
    n="$(particle_pixels "$shots/with.png" "$shots/without.png")"
    behind=$((behind + n))
  done
  [ "$behind" -lt 20 ] || break
done
echo "particle pixels behind the electrodes: $behind"
[ "$behind" -ge 20 ] || fail "particles behind the electrodes do not show ($behind pixels)"
click "${style_label[@]}"   # Style : 3D-Texture
click "${style_label[@]}"   # Style : Nothing
sleep 1

# The window follows a key within a few frames; a frame can take long on a
# software renderer, so each check below is retried for a while.
tries=40

# T turns the view; Home and H bring back the start view exactly.
below="${aw}x$((ah - below_overlay_rows))+0+$below_overlay_rows"
area_shot "$XDISPLAY_X" "$area" "$shots/start.png" "$below"
for home in Home h; do
  key t
  for i in $(seq 1 $tries); do
    area_shot "$XDISPLAY_X" "$area" "$shots/turned.png" "$below"
    same_image "$shots/start.png" "$shots/turned.png" || break
    [ "$i" -lt "$tries" ] || fail "T did not turn the view"
    sleep 0.5
  done
  key "$home"
  for i in $(seq 1 $tries); do
    area_shot "$XDISPLAY_X" "$area" "$shots/home.png" "$below"
    same_image "$shots/start.png" "$shots/home.png" && break
    [ "$i" -lt "$tries" ] || fail "$home did not bring back the start view"
    sleep 0.5
  done
done

# Only the particles: Style : Balls, View : Nothing. A square around the
# machine's centre, which lies in the middle of the window in every view.
click "${style_label[@]}"
click "${view_label[@]}"    # View : Simple
click "${view_label[@]}"    # View : Nothing
side=360
around_centre="${side}x${side}+$((aw / 2 - side / 2))+$((ah / 2 - side / 2))"

# A ring: about as tall as wide, and round the centre.
key t
for i in $(seq 1 $tries); do
  area_shot "$XDISPLAY_X" "$area" "$shots/top.png" "$around_centre"
  read -r n l r t b <<<"$(blue_extent "$shots/top.png")"
  q="$(quadrants "$shots/top.png" $((side / 2)) $((side / 2)))"
  width=$((r - l)); height=$((b - t))
  if [ "$n" -ge 50 ] && [ "$width" -ge 60 ] && [ "$q" -eq 4 ] &&
    [ $((height * 10)) -ge $((width * 7)) ]; then
    break
  fi
  [ "$i" -lt "$tries" ] ||
    fail "the top view shows no ring: $n particle pixels in ${width}x${height}, $q quadrants"
  sleep 0.5
done
echo "top view: $n particle pixels in ${width}x${height}, $q quadrants"

# From the front the orbits lie in a flat band.
key f
for i in $(seq 1 $tries); do
  area_shot "$XDISPLAY_X" "$area" "$shots/front.png" "$around_centre"
  read -r n l r t b <<<"$(blue_extent "$shots/front.png")"
  width=$((r - l)); height=$((b - t))
  if [ "$n" -ge 50 ] && [ "$width" -ge 60 ] &&
    [ $((height * 10)) -le $((width * 4)) ]; then
    break
  fi
  [ "$i" -lt "$tries" ] ||
    fail "the front view shows no flat band: $n particle pixels in ${width}x${height}"
  sleep 0.5
done
echo "front view: $n particle pixels in ${width}x${height}"

kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "exit status $STATUS_A after SIGTERM"
echo "view test passed"
