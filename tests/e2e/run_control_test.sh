#!/usr/bin/env bash
# Pause, resume and reset for the whole group, on two computers and an
# observer, without a window: P in A's terminal pauses the group and every
# computer, the observer too, then shows the same positions to the bit,
# which stay; R in B's terminal puts every particle at the origin on all
# three while the group stays paused; the web view's Resume (with
# --web-control) starts it again everywhere.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
PROBE="${WEB_PROBE:?}"

port_a="$(free_port)"
port_b="$(free_port)"
web_a="$(free_port)"
web_b="$(free_port)"
web_o="$(free_port)"
particles=20
balls=$((2 * particles))

start_program A "" -l "$port_a" -particles "$particles" --no-window --web "$web_a" --web-control
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "" -l "$port_b" -particles "$particles" --no-window --web "$web_b" "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
for name in A B; do
  wait_for_line "$name" "in a browser to watch this group." 30
done
start_program O "" --observe "127.0.0.1:$port_a" --no-window --web "$web_o"
wait_for_line O "in a browser to watch this group." 30
# A's view steers, so its address carries a token.
stream_a="$(stream_path A)"

# frame_of PORT: "ORIGIN DIGEST" of the latest frame there.
frame_of() {
  local path=/stream
  [ "$1" = "$web_a" ] && path="$stream_a"
  "$PROBE" "$1" "$path" 2 2>/dev/null |
    sed -n 's/^frame .* origin=\([0-9]*\) digest=\([0-9a-f]*\)$/\1 \2/p' | tail -n1
}
declare -A seen
look() {
  local name port
  for name in A B O; do
    port="web_$(tr 'A-Z' 'a-z' <<<"$name")"
    seen[$name]="$(frame_of "${!port}")"
  done
}
# The three show one state: the same positions to the bit.
all_equal() {
  look
  [ -n "${seen[A]}" ] && [ "${seen[A]}" = "${seen[B]}" ] && [ "${seen[A]}" = "${seen[O]}" ]
}
# ... and keep showing it a second later.
all_equal_and_still() {
  all_equal || return 1
  local before="${seen[A]}"
  sleep 1
  all_equal && [ "${seen[A]}" = "$before" ]
}
moving_on() {
  local name="$1" port="web_$(tr 'A-Z' 'a-z' <<<"$1")" first
  first="$(frame_of "${!port}")"
  sleep 0.5
  [ "$(frame_of "${!port}")" != "$first" ]
}
some_launched() {
  local name port origin
  for name in A B O; do
    port="web_$(tr 'A-Z' 'a-z' <<<"$name")"
    read -r origin _ <<<"$(frame_of "${!port}")"
    [ -n "$origin" ] && [ "$origin" -lt "$balls" ] || return 1
  done
}

retry_until 30 some_launched || fail "the particles do not fly everywhere: A ${seen[A]:-}"
retry_until 30 moving_on O || fail "the observer does not follow the running group"

send_keys A "p"
# Each applies the pause where the group ordered it; an observer on a busy
# machine may come a little later.
for name in A B O; do
  wait_for_line "$name" "The group is paused (P resumes it)." 60
done
retry_until 30 all_equal_and_still ||
  fail "paused, the three do not show one still state: A ${seen[A]}, B ${seen[B]}, O ${seen[O]}"
paused_state="${seen[A]}"
read -r origin _ <<<"$paused_state"
[ "$origin" -lt "$balls" ] || fail "the pause put every particle at the origin"
page_paused() { "$PROBE" "$web_o" /stream 1 | grep -q '"paused":true'; }
retry_until 30 page_paused || fail "the observer's page is not told of the pause"

send_keys B "r"
for name in A B O; do
  wait_for_line "$name" "Reset: every particle of the group is back at the centre." 60
done
at_origin_everywhere() {
  all_equal_and_still && [ "${seen[A]%% *}" = "$balls" ]
}
retry_until 30 at_origin_everywhere ||
  fail "after R on B not every particle is at the origin: A ${seen[A]}, B ${seen[B]}, O ${seen[O]}"
# Still paused: nothing launches.
sleep 1
all_equal_and_still && [ "${seen[A]%% *}" = "$balls" ] || fail "the reset group did not stay paused"

# The page's Resume, where A allows control; B's page may not.
"$PROBE" "$web_b" --control Resume >/dev/null 2>&1 || true
wait_for_line B "this web view is read-only" 30
sleep 1
[ "$(frame_of "$web_b")" = "$(frame_of "$web_a")" ] || fail "B's read-only page changed something"
"$PROBE" "$web_a" --control Resume "$stream_a" >/dev/null || fail "A's page could not send Resume"
retry_until 30 some_launched || fail "after Resume the particles do not fly again: A ${seen[A]}, B ${seen[B]}, O ${seen[O]}"
for name in A B O; do
  retry_until 30 moving_on "$name" || fail "$name does not run again after Resume"
done

end_in_order O A B
echo "run control test passed"
