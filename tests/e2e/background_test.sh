#!/usr/bin/env bash
# A copy started as a background job of a terminal (velotrix ... &) is not
# stopped by the terminal: it leaves the terminal's modes alone, has no key,
# and is started by another computer of its group.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X
port_a="$(free_port)"
start_program A "$XDISPLAY_X" -l "$port_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30

cat >"$E2E_WORK/on-tty.sh" <<'SCRIPT'
# Runs inside a pseudo-terminal with job control: $1 program, $2 port,
# $3 peer, $4 the program's log. Reports what the terminal and the job did.
set -m
settings() { stty -a | grep -o -- '-\?icanon' | head -n1; }
echo "before: $(settings)"
"$1" -l "$2" "$3" >"$4" 2>&1 &
pid=$!
echo "$pid" >"$4.pid"
state=""
for _ in $(seq 1 600); do
  state="$(ps -o stat= -p "$pid" || true)"
  case "$state" in T*) break ;; esac
  grep -q "^Initialization finished" "$4" && break
  sleep 0.1
done
echo "state: $state"
echo "during: $(settings)"
case "$state" in
  T*) kill -KILL "$pid" ;;
  *) kill -TERM "$pid" ;;
esac
status=0
wait "$pid" || status=$?
echo "status: $status"
echo "after: $(settings)"
SCRIPT

port_b="$(free_port)"
tty_log="$E2E_WORK/tty.log"
DISPLAY="$XDISPLAY_X" script -qec \
  "bash $E2E_WORK/on-tty.sh $VELOTRIX $port_b 127.0.0.1:$port_a $E2E_WORK/B.log" \
  /dev/null </dev/null | tr -d '\r' >"$tty_log" &
E2E_PIDS+=($!)
script_pid=$!

wait_for_line B "Waiting for other computers. Press SPACE to start." 30
E2E_PIDS+=("$(cat "$E2E_WORK/B.log.pid")")
# Let the background copy reach its key polls before the group starts.
sleep 1
send_keys A " "
wait_for_line A "Initializing application with 2 computer(s)..." 30

for _ in $(seq 1 600); do
  grep -q "^after:" "$tty_log" && break
  kill -0 "$script_pid" 2>/dev/null || break
  sleep 0.1
done
log="$(cat "$tty_log")"
grep -q "^before: icanon$" "$tty_log" || fail "the terminal was not canonical at first: $log"
grep -q "^state: [^T]" "$tty_log" || fail "the background job was stopped: $log"
grep -q "^during: icanon$" "$tty_log" || fail "the background job changed the terminal's modes: $log"
grep -q "^status: 0$" "$tty_log" || fail "the background job did not end with 0 on SIGTERM: $log"
grep -q "^after: icanon$" "$tty_log" || fail "the terminal's modes changed: $log"
grep -qF "Initializing application with 2 computer(s)..." "$E2E_WORK/B.log" ||
  fail "the background job did not start with the group"
grep -q "^Done.$" "$E2E_WORK/B.log" || fail "the background job did not end in order"

kill -TERM "$PID_A"
wait_for_exit A 30
echo "background test passed"
