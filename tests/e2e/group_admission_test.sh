#!/usr/bin/env bash
# Who may join: a computer with a different -particles value is refused with
# one line on each side; a join after the start is refused and changes
# nothing in the group, and the joiner is told to watch with --observe; a
# failed join says why, and a computer started before the one it joins
# that the other must be started first. Every one of them goes on waiting
# alone. A second computer on a port in use says whose it is.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# refusal_lines NAME: how many of NAME's lines tell of a refused join.
refusal_lines() { grep -ciE 'refused|could not join' "$E2E_WORK/$1.log" || true; }

start_xvfb X

port_a="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a" -particles 5
wait_for_line A "Waiting for other computers. Press SPACE to start." 30

# A different particle count.
port_b="$(free_port)"
start_program B "$XDISPLAY_X" -l "$port_b" -particles 3 "127.0.0.1:$port_a"
wait_for_line B "Could not join 127.0.0.1:$port_a: this computer simulates 3 particles and that group 5 on each computer; start this one again with -particles 5 (every computer of a group uses the same value). This computer waits alone." 30
wait_for_line A "it simulates 3 particles and this group 5 on each computer; start it again with -particles 5" 10
[ "$(refusal_lines B)" -eq 1 ] || fail "B told of its refusal in more than one line"
[ "$(refusal_lines A)" -eq 1 ] || fail "A told of its refusal in more than one line"

# A second computer on A's port: it says whose the port is, and goes on.
start_program G "$XDISPLAY_X" -l "$port_a" -particles 5
wait_for_line G "Listening error." 30
wait_for_line G "Cannot listen on port $port_a: another program, perhaps another Velotrix, has it. No computer can join this one; choose another port with -l" 10
wait_for_line G "Waiting for other computers. Press SPACE to start." 10

# Nobody listens there.
port_none="$(free_port)"
port_e="$(free_port)"
start_program E "$XDISPLAY_X" -l "$port_e" "127.0.0.1:$port_none"
wait_for_line E "Could not join 127.0.0.1:$port_none: the connection was refused: nothing listens on port $port_none there. The computer to join must be started first: start Velotrix there (with -l $port_none), then this one again. This computer waits alone." 30

# A host name that does not resolve.
port_f="$(free_port)"
start_program F "$XDISPLAY_X" -l "$port_f" "no-such-host.invalid"
wait_for_line F "a host name that does not resolve" 30

# A good join is announced on the computer joined.
port_c="$(free_port)"
start_program C "$XDISPLAY_X" -l "$port_c" -particles 5 "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
send_keys A " "
wait_for_line A "Initialization finished. Entering mainloop..." 30
wait_for_line C "Initialization finished. Entering mainloop..." 30

# Too late: the group has started.
port_d="$(free_port)"
start_program D "$XDISPLAY_X" -l "$port_d" -particles 5 "127.0.0.1:$port_a"
wait_for_line D "Could not join 127.0.0.1:$port_a: its group has already started and admits no more computers. To watch it, start this computer with --observe 127.0.0.1:$port_a instead. This computer waits alone." 30
[ "$(refusal_lines D)" -eq 1 ] || fail "D told of its refusal in more than one line"
wait_for_line A "the group has started and admits no more computers (it can watch with --observe)." 10
sleep 2
for name in A C D; do
  if grep -q "Dropped" "$E2E_WORK/$name.log"; then
    fail "$name dropped transactions after a refused join"
  fi
done
# No doubled punctuation in any line ("reachable?." or "..", but "..." is
# the start-up's own).
if grep -E '[?!]\.|[^.]\.\.([^.]|$)' "$E2E_WORK"/*.log; then
  fail "a line ends with doubled punctuation"
fi
grep -q "Initializing application with 2 computer(s)..." "$E2E_WORK/C.log" ||
  fail "C did not start with 2 computers"
kill -0 "$PID_A" 2>/dev/null || fail "A ended"
kill -0 "$PID_C" 2>/dev/null || fail "C ended"
echo "group admission test passed"
