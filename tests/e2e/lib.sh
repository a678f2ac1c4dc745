# Helpers for the end-to-end tests: private X servers, programs fed through
# a FIFO on standard input, waiting for output lines, screenshots.
# Source it; every helper fails the test with a message on error.

set -euo pipefail

E2E_WORK="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-e2e.XXXXXX")"
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]:-}"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
  if [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_WORK"; fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$E2E_WORK"/*.log; do
    [ -f "$log" ] || continue
    echo "---- $(basename "$log")" >&2
    cat "$log" >&2
  done
  exit 1
}

# start_xvfb NAME: starts a private X server and sets XDISPLAY_<NAME>.
start_xvfb() {
  local name="$1" file="$E2E_WORK/display-$1"
  Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp -noreset 7>"$file" \
    >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  local i
  for i in $(seq 1 100); do
    [ -s "$file" ] && break
    sleep 0.1
  done
  [ -s "$file" ] || fail "Xvfb for $name did not start"
  printf -v "XDISPLAY_$name" ':%s' "$(head -n1 "$file")"
}

# start_program NAME DISPLAY ARGS...: runs velotrix with standard input
# from a FIFO (kept open, so no end of input) and output in NAME.log.
# Sets PID_<NAME>.
start_program() {
  local name="$1" display="$2"
  shift 2
  local fifo="$E2E_WORK/$name.in"
  mkfifo "$fifo"
  DISPLAY="$display" "$VELOTRIX" "$@" <"$fifo" >"$E2E_WORK/$name.log" 2>&1 &
  local pid=$!
  E2E_PIDS+=($pid)
  printf -v "PID_$name" '%s' "$pid"
  # Keep a writer open on a numbered descriptor for send_keys.
  eval "exec {FD_$name}>\"$fifo\""
}

# send_keys NAME TEXT: writes TEXT to the program's standard input.
send_keys() {
  local var="FD_$1"
  printf '%s' "$2" >&"${!var}"
}

log_of() { cat "$E2E_WORK/$1.log"; }

# free_port: a loopback port that is free right now.
free_port() { "$FREE_PORT"; }

# wait_for_line NAME PATTERN [SECONDS] [COUNT]: waits until NAME.log holds
# COUNT (default 1) lines matching the fixed string PATTERN.
wait_for_line() {
  local name="$1" pattern="$2" seconds="${3:-30}" count="${4:-1}" i
  for i in $(seq 1 $((seconds * 10))); do
    if [ "$(grep -cF -- "$pattern" "$E2E_WORK/$name.log" || true)" -ge "$count" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "$name did not print '$pattern' within $seconds s"
}

# wait_for_exit NAME [SECONDS]: waits for the program to end; sets
# STATUS_<NAME> to its exit status.
wait_for_exit() {
  local name="$1" seconds="${2:-30}" var="PID_$1" i
  local pid="${!var}"
  for i in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      local status=0
      wait "$pid" || status=$?
      printf -v "STATUS_$name" '%s' "$status"
      return 0
    fi
    sleep 0.1
  done
  fail "$name did not end within $seconds s"
}

# find_window DISPLAY: prints the id of the window titled Velotrix.
find_window() {
  local display="$1" i id
  for i in $(seq 1 300); do
    id="$(DISPLAY="$display" xdotool search --onlyvisible --name '^Velotrix$' 2>/dev/null | head -n1 || true)"
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# screenshot DISPLAY FILE: the whole screen as PNG.
screenshot() {
  DISPLAY="$1" import -window root "$2" 2>/dev/null || fail "screenshot of $1 failed"
}

# colour_count FILE [GEOMETRY]: number of distinct colours (in a region).
colour_count() {
  if [ -n "${2:-}" ]; then
    convert "$1" -crop "$2" +repage -format %k info:
  else
    convert "$1" -format %k info:
  fi
}

# render_area DISPLAY: prints "X Y W H" of the viewer's GL area: the
# largest window inside the Velotrix window that is smaller than it (the
# viewer's decorations are thin strips beside it).
render_area() {
  local display="$1" id
  id="$(find_window "$display")" || return 1
  DISPLAY="$display" xwininfo -tree -id "$id" |
    awk '/^ *0x[0-9a-f]+ / {
           n = split($0, f, " ")
           geom = f[n - 1]; abs = f[n]
           split(geom, g, /[x+]/); split(abs, a, "+")
           area = g[1] * g[2]
           if (top == 0) { top = area; next }
           if (area < top && area > best) {
             best = area; out = a[2] " " a[3] " " g[1] " " g[2]
           }
         }
         /Width:/ && top == 0 { w = $NF }
         /Height:/ && top == 0 { top = w * $NF }
         END { if (out == "") exit 1; print out }'
}

# click_at DISPLAY AREA X Y: a left click at pixel (X, Y) of the render
# area AREA ("X Y W H" from render_area), from its top-left corner.
click_at() {
  local display="$1" x y
  read -r ax ay _ _ <<<"$2"
  x=$((ax + $3))
  y=$((ay + $4))
  DISPLAY="$display" xdotool mousemove --sync "$x" "$y" click 1
}

# area_shot DISPLAY AREA FILE [GEOMETRY]: a screenshot of the render area,
# or of GEOMETRY ("WxH+X+Y") inside it.
area_shot() {
  local display="$1" file="$3" full="$E2E_WORK/full-$$.png"
  read -r ax ay aw ah <<<"$2"
  screenshot "$display" "$full"
  convert "$full" -crop "${aw}x${ah}+${ax}+${ay}" +repage "$file"
  if [ -n "${4:-}" ]; then
    convert "$file" -crop "$4" +repage "$file"
  fi
  rm -f "$full"
}

# count_pixels FILE KIND: pixels of one hue family, KIND red or blue:
# clearly more of that channel than of the two others; olive: clearly more
# red and green than blue, in about equal parts.
count_pixels() {
  convert "$1" -depth 8 txt:- | awk -v kind="$2" '
    NR > 1 { s = $0; sub(/^[^(]*\(/, "", s); split(s, c, /[,)]/)
      r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      if (kind == "red" && r > g + 30 && r > b + 30) n++
      if (kind == "blue" && b > r + 30 && b > g + 30) n++
      if (kind == "olive" && r > b + 30 && g > b + 30 && r - g < 30 && g - r < 30) n++ }
    END { print n + 0 }'
}

# same_image A B: true when the two images are identical.
same_image() {
  [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = "0" ]
}

# retry_until SECONDS COMMAND...: runs COMMAND every half second until it
# succeeds; returns 1 when SECONDS pass first. What a window shows comes
# late on a loaded machine, so checks of it wait for it until a deadline.
retry_until() {
  local seconds="$1" end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.5
  done
}

# click_label DISPLAY AREA X Y: a click on the overlay's label at (X, Y) of
# the render area, and a wait until the label (150 x 26 pixels from 26 to
# its left and 14 above) shows its new text, so that the next click finds
# the overlay as this one left it. The pointer is moved away first: a synced
# move to where the pointer already is would wait for a motion that never
# comes.
click_label() {
  local display="$1" area="$2" x="$3" y="$4" ax ay before="$E2E_WORK/label-before.png"
  local region="150x26+$(($3 - 26))+$(($4 - 14))"
  read -r ax ay _ _ <<<"$area"
  area_shot "$display" "$area" "$before" "$region"
  DISPLAY="$display" xdotool mousemove $((ax + x + 40)) $((ay + y + 40))
  click_at "$display" "$area" "$x" "$y"
  label_shows_new_text() {
    area_shot "$display" "$area" "$E2E_WORK/label-after.png" "$region"
    ! same_image "$before" "$E2E_WORK/label-after.png"
  }
  retry_until 30 label_shows_new_text || fail "the label at $x,$y did not change when clicked"
}

# hide_machine DISPLAY AREA: View : All -> Simple -> Nothing, so that only
# particles remain below the overlay.
hide_machine() {
  click_label "$1" "$2" 212 49
  click_label "$1" "$2" 212 49
}

# count_particles DISPLAY AREA FILE: shoots the render area below the
# overlay into FILE and sets BLUE and RED to its particle pixels of the
# first and the second computer.
count_particles() {
  local w h
  read -r _ _ w h <<<"$2"
  area_shot "$1" "$2" "$3" "${w}x$((h - 230))+0+230"
  # Both counts in one pass over the pixels, as count_pixels counts them.
  read -r BLUE RED < <(convert "$3" -depth 8 txt:- | awk '
    NR > 1 { s = $0; sub(/^[^(]*\(/, "", s); split(s, c, /[,)]/)
      r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      if (b > r + 30 && b > g + 30) blue++
      if (r > g + 30 && r > b + 30) red++ }
    END { print blue + 0, red + 0 }')
}

# particles_shot DISPLAY AREA FILE [SETTLE]: hides the machine (the View
# text, All -> Simple -> Nothing), waits SETTLE seconds (default 1) and
# shoots the part of the render area below the overlay, where only
# particles remain.
particles_shot() {
  local display="$1" area="$2" w h
  click_at "$display" "$area" 212 49
  sleep 0.5
  click_at "$display" "$area" 212 49
  sleep "${4:-1}"
  read -r _ _ w h <<<"$area"
  area_shot "$display" "$area" "$3" "${w}x$((h - 230))+0+230"
}

# end_in_order NAME...: SIGTERM to each program; each must end with 0
# after printing "Done.".
end_in_order() {
  local name var pids=()
  for name in "$@"; do
    var="PID_$name"
    pids+=("${!var}")
  done
  kill -TERM "${pids[@]}"
  for name in "$@"; do
    wait_for_exit "$name" 30
    var="STATUS_$name"
    [ "${!var}" -eq 0 ] || fail "$name ended with ${!var}"
    wait_for_line "$name" "Done." 1
  done
}

# stream_path NAME: the web view's stream path of program NAME, with the
# token its printed address carries (a view with --web-control or a key).
stream_path() {
  local token
  token="$(sed -n 's|^Open http://[^/]*/?token=\([0-9a-f]*\) in a browser to watch this group.$|\1|p' \
    "$E2E_WORK/$1.log" | tail -n1)"
  if [ -n "$token" ]; then echo "/stream?token=$token"; else echo "/stream"; fi
}
