#!/usr/bin/env bash
# A closed group with the real program: A and B hold the same key file and
# start together with 2 computers; C (another key) and D (no key) try to
# join A and are refused, each side saying why in one line on standard
# error; only D, which has no key, says that its group is open.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

umask 077
head -c 32 /dev/urandom >"$E2E_WORK/group.key"
head -c 32 /dev/urandom >"$E2E_WORK/other.key"

port_a="$(free_port)"
start_xvfb A
start_program A "$XDISPLAY_A" -l "$port_a" -particles 5 --group-key-file "$E2E_WORK/group.key"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30

port_c="$(free_port)"
start_program C "$XDISPLAY_A" -l "$port_c" --group-key-file "$E2E_WORK/other.key" "127.0.0.1:$port_a"
wait_for_line C "Could not join 127.0.0.1:$port_a: the group keys differ" 30
wait_for_line A "the group keys differ" 10

port_d="$(free_port)"
start_program D "$XDISPLAY_A" -l "$port_d" "127.0.0.1:$port_a"
wait_for_line D "Could not join 127.0.0.1:$port_a: the other computer's group is closed" 30
wait_for_line A "the other computer has no group key" 10
wait_for_line D "This group is open: any computer that can reach port $port_d" 1

port_b="$(free_port)"
VELOTRIX_GROUP_KEY_FILE="$E2E_WORK/group.key" \
  start_program B "$XDISPLAY_A" -l "$port_b" -particles 5 "127.0.0.1:$port_a"
wait_for_line B "Joined the group of" 30
send_keys B " "
for name in A B; do
  wait_for_line "$name" "Initializing application with 2 computer(s)..." 30
done

[ "$(grep -c "Refused a connection from" "$E2E_WORK/A.log")" -eq 2 ] ||
  fail "A did not report each refusal in one line"
for name in A B C; do
  grep -q "This group is open" "$E2E_WORK/$name.log" &&
    fail "$name, which has a key, says its group is open"
done
grep -q "waits alone" "$E2E_WORK/B.log" && fail "B did not join A"

for name in B C D A; do
  pid_var="PID_$name"
  kill -TERM "${!pid_var}"
  wait_for_exit "$name" 30
done
echo "closed group test passed"
