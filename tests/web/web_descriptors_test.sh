#!/usr/bin/env bash
# Browsers cannot take the descriptors the group needs. A member (B) serves
# the web view under a low descriptor limit and gets far more idle
# connections to its web port than it has descriptors. An observer still
# gets in through B, the page still loads from B, and when the sequencer is
# lost the survivors (B and C) stay one group, C reaching B as successor.
# No window system is needed.
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
PROBE="${WEB_PROBE:?}"
command -v prlimit >/dev/null || { echo "SKIP: prlimit is missing"; exit 77; }

LIMIT=256
# Idle connections held at once: four times B's limit, so that they starve
# it for a minute where the web view does not keep to its share, however
# many its HTTP timeout closes meanwhile.
IDLE=1024
[ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -gt $((IDLE + 64)) ] ||
  { echo "SKIP: this shell may not hold $IDLE connections"; exit 77; }
ulimit -n "$(ulimit -Hn)"

port_a="$(free_port)"
port_b="$(free_port)"
port_c="$(free_port)"
web_b="$(free_port)"

start_program A "" -l "$port_a" -particles 10 --no-window
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
# prlimit runs B in its own process (it execs): PID_B is B's.
program="$VELOTRIX"
VELOTRIX=prlimit start_program B "" --nofile="$LIMIT:$LIMIT" "$program" \
  -l "$port_b" -particles 10 --no-window --web "$web_b" "127.0.0.1:$port_a"
VELOTRIX="$program"
wait_for_line A "joined; the group has 2 computer(s)." 30
start_program C "" -l "$port_c" -particles 10 --no-window "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 3 computer(s)." 30
send_keys A " "
for name in A B C; do
  wait_for_line "$name" "Initialization finished. Entering mainloop..." 30
done
wait_for_line B ":$web_b/ in a browser to watch this group." 30
[ "$(prlimit --pid "$PID_B" --nofile --raw --noheadings -o SOFT)" = "$LIMIT" ] ||
  fail "B does not run under a limit of $LIMIT descriptors"

for i in $(seq 1 "$IDLE"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$web_b" || fail "could not connect $i"
done

# An observer gets in through B.
start_program O "" --observe "127.0.0.1:$port_b" --no-window
wait_for_line O "Caught up with the group in" 30
# The sequencer is lost: C reaches B, the successor, and they stay one group.
kill -KILL "$PID_A"
wait_for_exit A 10
wait_for_line B "the group has 2 computer(s)" 30
wait_for_line C "the group has 2 computer(s)" 30
for name in B C; do
  grep -q "the group has 1 computer(s)" "$E2E_WORK/$name.log" && fail "$name was left alone"
done
grep -q "Too many open files" "$E2E_WORK/B.log" && fail "B ran out of descriptors"
# The page still loads: an idle connection makes room for it.
"$PROBE" "$web_b" --get / | grep -qx "status 200" || fail "B's web view does not answer"

end_in_order O C B
echo "web descriptors test passed"
