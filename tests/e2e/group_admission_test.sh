#!/usr/bin/env bash
# Who may join: a computer with a different -particles value is refused with
# a line on both sides; a join after the start is refused and changes
# nothing in the group; a failed join says why. Every one of them goes on
# waiting alone.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X

port_a="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a" -particles 5
wait_for_line A "Waiting for other computers. Press SPACE to start." 30

# A different particle count.
port_b="$(free_port)"
start_program B "$XDISPLAY_X" -l "$port_b" -particles 3 "127.0.0.1:$port_a"
wait_for_line B "this computer simulates 3 particles and the group 5" 30
wait_for_line B "This computer waits alone." 1
wait_for_line A "it simulates 3 particles and this group 5" 10

# Nobody listens there.
port_none="$(free_port)"
port_e="$(free_port)"
start_program E "$XDISPLAY_X" -l "$port_e" "127.0.0.1:$port_none"
wait_for_line E "the connection was refused" 30
wait_for_line E "This computer waits alone." 1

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
wait_for_line D "its group has already started" 30
wait_for_line D "This computer waits alone." 1
sleep 2
for name in A C D; do
  if grep -q "Dropped" "$E2E_WORK/$name.log"; then
    fail "$name dropped transactions after a refused join"
  fi
done
grep -q "Initializing application with 2 computer(s)..." "$E2E_WORK/C.log" ||
  fail "C did not start with 2 computers"
kill -0 "$PID_A" 2>/dev/null || fail "A ended"
kill -0 "$PID_C" 2>/dev/null || fail "C ended"
echo "group admission test passed"
