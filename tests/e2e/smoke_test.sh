#!/usr/bin/env bash
# A lone computer: it listens, waits, starts with one computer when a space
# arrives on standard input, shows a window titled "Velotrix" with the
# machine in it, and ends in order on SIGTERM.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb A
port="$(free_port)"
start_program A "$XDISPLAY_A" -l "$port"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
grep -q "^Listening at .*:[0-9]*$" "$E2E_WORK/A.log" || fail "no listening line"
send_keys A " "
wait_for_line A "startSimulationTransaction commited." 30
wait_for_line A "Initializing application with 1 computer(s)..." 5
wait_for_line A "Initialization finished. Entering mainloop..." 30

window="$(find_window "$XDISPLAY_A")" || fail "no window titled Velotrix"
colours=0
window_drawn() {
  screenshot "$XDISPLAY_A" "$E2E_WORK/shot.png"
  colours="$(colour_count "$E2E_WORK/shot.png")"
  [ "$colours" -gt 20 ]
}
retry_until 30 window_drawn || fail "the window looks blank ($colours colours)"

kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "exit status $STATUS_A after SIGTERM"
wait_for_line A "Done." 1
echo "smoke test passed: window $window, $colours colours"

# Standard input from a pipe: the space starts the group, the end of input
# afterwards means no key.
port="$(free_port)"
printf ' ' | DISPLAY="$XDISPLAY_A" "$VELOTRIX" -l "$port" >"$E2E_WORK/P.log" 2>&1 &
PID_P=$!
E2E_PIDS+=("$PID_P")
wait_for_line P "Initializing application with 1 computer(s)..." 30
wait_for_line P "Initialization finished. Entering mainloop..." 30
kill -TERM "$PID_P"
wait_for_exit P 30
[ "$STATUS_P" -eq 0 ] || fail "piped run ended with $STATUS_P"
echo "piped start passed"
