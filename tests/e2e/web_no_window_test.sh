#!/usr/bin/env bash
# The web view without any window system: two members and an observer run
# with --no-window and no DISPLAY. A member and the observer serve the web
# view and print its address; a client of the stream reads the scene and
# frames with both members' particles; when a member leaves, the
# observer's frames hide its block; SIGTERM ends each program in order.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
PROBE="${WEB_PROBE:?}"

port_a="$(free_port)"
port_b="$(free_port)"
web_a="$(free_port)"
web_o="$(free_port)"

start_program A "" -l "$port_a" -particles 20 --no-window --web "$web_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "" -l "$port_b" -particles 20 --no-window "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
for name in A B; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
# A member's address is the one its "Listening at" line gives.
host_a="$(sed -n 's/^Listening at \([0-9.]*\):.*/\1/p' "$E2E_WORK/A.log")"
wait_for_line A "Open http://$host_a:$web_a/ in a browser to watch this group." 30
grep -q "Open http://" "$E2E_WORK/B.log" && fail "B serves a web view it was not asked for"

"$PROBE" "$web_a" --get / | grep -qx "status 200" || fail "A does not serve the page"
"$PROBE" "$web_a" --get /nothing | grep -qx "status 404" || fail "A serves a path it has no file for"

start_program O "" --observe "127.0.0.1:$port_a" --no-window --web "$web_o"
wait_for_line O "Caught up with the group in" 30
wait_for_line O "in a browser to watch this group." 30
grep -q "Listening at" "$E2E_WORK/O.log" && fail "the observer listens"

"$PROBE" "$web_o" /stream 5 >"$E2E_WORK/probe-o.txt" || fail "no frames from the observer: $(cat "$E2E_WORK/probe-o.txt")"
grep -q '^scene "balls":40,"perComputer":20' "$E2E_WORK/probe-o.txt" ||
  fail "the observer's scene: $(cat "$E2E_WORK/probe-o.txt")"
# The machine from the scene: parts of the simple view and detail parts,
# each with triangles.
read -r parts detail triangles < <(sed -n 's/^scene .* parts=\([0-9]*\) detail=\([0-9]*\) triangles=\([0-9]*\)$/\1 \2 \3/p' "$E2E_WORK/probe-o.txt")
[ "${detail:-0}" -gt 0 ] && [ "$parts" -gt "$detail" ] && [ "$triangles" -ge "$parts" ] ||
  fail "the machine in the scene: $(grep '^scene' "$E2E_WORK/probe-o.txt")"
[ "$(grep -c '^frame .* balls=40 visible=40 ' "$E2E_WORK/probe-o.txt")" -eq 5 ] ||
  fail "the observer's frames: $(cat "$E2E_WORK/probe-o.txt")"
# Frames advance: the tick counter of the last frame is past the first's.
first="$(grep '^frame' "$E2E_WORK/probe-o.txt" | head -n1 | cut -d' ' -f2)"
last="$(grep '^frame' "$E2E_WORK/probe-o.txt" | tail -n1 | cut -d' ' -f2)"
[ "$last" -gt "$first" ] || fail "frames do not advance ($first, $last)"

# B leaves: the observer's frames show its block hidden, the group lists it
# as gone.
kill -TERM "$PID_B"
wait_for_exit B 30
wait_for_line B "Done." 5
wait_for_line O "left; the group has 1 computer(s)" 30
hidden=""
for _ in $(seq 1 50); do
  "$PROBE" "$web_o" /stream 2 >"$E2E_WORK/probe-o2.txt" || true
  if grep -q '^frame .* balls=40 visible=20 ' "$E2E_WORK/probe-o2.txt"; then
    hidden=yes
    break
  fi
  sleep 0.2
done
[ -n "$hidden" ] || fail "B's particles are still shown: $(cat "$E2E_WORK/probe-o2.txt")"
grep -q '"present":false' "$E2E_WORK/probe-o2.txt" ||
  fail "the group does not list B as gone: $(cat "$E2E_WORK/probe-o2.txt")"
grep -q 'left; the group has 1 computer(s).' "$E2E_WORK/probe-o2.txt" ||
  fail "the group's lines lack B's leaving"

for name in O A; do
  var="PID_$name"
  kill -TERM "${!var}"
  wait_for_exit "$name" 30
  status_var="STATUS_$name"
  [ "${!status_var}" -eq 0 ] || fail "$name ended with ${!status_var}"
  wait_for_line "$name" "Done." 5
done
echo "PASS"
