#!/usr/bin/env bash
# Slips a class would otherwise find only once the lesson has started:
# - a --web port in use ends the program at start-up, before it joins
#   anyone or waits for SPACE, with one line on standard error naming the
#   port and the option that fixes it (exit 5);
# - a computer whose listening port is in use still joins and takes part,
#   and the others name it by its machine's address and say that nobody
#   can join through it (not "127.0.0.1:0");
# - after a failed join, a line says that this computer will run alone
#   unless it is started again with the right address.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

port_a="$(free_port)"
web_a="$(free_port)"

start_program A "" -l "$port_a" --no-window --web "$web_a"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30

# The same web port: refused before anything else.
start_program W "" -l "$(free_port)" --no-window --web "$web_a" "127.0.0.1:$port_a"
wait_for_exit W 30
[ "$STATUS_W" -eq 5 ] || fail "a web port in use ended with $STATUS_W, not 5"
wait_for_line W "Cannot start the web view on port $web_a: another program, perhaps another Velotrix, has it. Start again with another port for the web view, for example --web $((web_a + 1))." 5
for early in "Listening at" "Waiting for other computers" "joined"; do
  grep -qF "$early" "$E2E_WORK/W.log" && fail "W went on to \"$early\" with its web port in use"
done
grep -qF "joined" "$E2E_WORK/A.log" && fail "W joined A although it could not serve its web view"

# A's own listening port: B cannot listen but joins A, and A names it.
start_program B "" -l "$port_a" --no-window "127.0.0.1:$port_a"
wait_for_line B "Listening error." 30
wait_for_line A "Computer 127.0.0.1 (it could not listen: nobody can join the group through it) joined; the group has 2 computer(s)." 30
grep -qF "127.0.0.1:0" "$E2E_WORK/A.log" && fail "A names B by port 0"

# Nobody at the address: the prompt stays, and a line says what it means.
nobody="$(free_port)"
start_program C "" -l "$(free_port)" --no-window "127.0.0.1:$nobody"
wait_for_line C "Could not join 127.0.0.1:$nobody" 30
wait_for_line C "This computer will run alone, without the others' particles, unless it is started again with the right address" 5
wait_for_line C "Waiting for other computers. Press SPACE to start." 5

end_in_order A B C
echo "PASS"
