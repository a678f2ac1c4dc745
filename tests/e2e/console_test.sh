#!/usr/bin/env bash
# On a terminal the waiting loop reads keys without echo and without waiting
# for a line; the terminal's settings come back however the program ends:
# by SIGTERM while waiting (an orderly end, exit 0) or by a fatal signal.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb X
cat >"$E2E_WORK/on-tty.sh" <<'SCRIPT'
# Runs inside a pseudo-terminal: $1 program, $2 port, $3 signal, $4 a file
# for the program's process id.
settings() { stty -a | grep -o -- '-\?icanon' | head -n1; }
echo "before: $(settings)"
# Once the waiting loop has switched the terminal, the signal goes to the
# program started here, by its id.
( for _ in $(seq 1 300); do [ -s "$4" ] && break; sleep 0.1; done
  during=""
  for _ in $(seq 1 300); do
    during="$(stty -a </dev/tty | grep -o -- '-\?icanon' | head -n1)"
    [ "$during" = "-icanon" ] && break
    sleep 0.1
  done
  echo "during: $during"
  kill "-$3" "$(cat "$4")" ) &
# The shell writes its id and becomes the program, in the foreground.
sh -c 'echo $$ >"$0"; exec "$@"' "$4" "$1" -l "$2"
echo "status: $?"
wait
echo "after: $(settings)"
SCRIPT

for signal in TERM SEGV; do
  port="$(free_port)"
  DISPLAY="$XDISPLAY_X" script -qec "bash $E2E_WORK/on-tty.sh $VELOTRIX $port $signal $E2E_WORK/pid-$signal" /dev/null \
    </dev/null | tr -d '\r' >"$E2E_WORK/tty-$signal.log" || true
  log="$E2E_WORK/tty-$signal.log"
  grep -q "^before: icanon$" "$log" || fail "$signal: the terminal was not canonical at first: $(cat "$log")"
  grep -q "^during: -icanon$" "$log" || fail "$signal: the waiting loop did not switch the terminal: $(cat "$log")"
  grep -q "^after: icanon$" "$log" || fail "$signal: the terminal settings were not restored: $(cat "$log")"
  if [ "$signal" = TERM ]; then
    grep -q "^status: 0$" "$log" || fail "SIGTERM while waiting did not end with 0: $(cat "$log")"
    grep -q "^Done.$" "$log" || fail "SIGTERM while waiting did not end in order: $(cat "$log")"
  fi
done
echo "console test passed"
