#!/usr/bin/env bash
# --record on two computers and an observer, without a window: once the
# group is paused, the last state in each of the three recordings is the
# same to the bit (the table a spreadsheet gets from each names the same
# final position for every particle); a cut recording plays up to the cut
# and says where; a third member whose file cannot grow (a size limit, as a
# full disk) stops recording with one line and goes on with the group.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY

port_a="$(free_port)"
port_b="$(free_port)"
port_c="$(free_port)"
particles=20

start_program A "" -l "$port_a" -particles "$particles" --no-window --record "$E2E_WORK/a.vrec"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
start_program B "" -l "$port_b" -particles "$particles" --no-window --record "$E2E_WORK/b.vrec" "127.0.0.1:$port_a"
wait_for_line A "joined; the group has 2 computer(s)." 30
# C's files may grow to 64 KiB: its recording stops soon after the start.
mkfifo "$E2E_WORK/C.in"
(ulimit -f 64; exec "$VELOTRIX" -l "$port_c" -particles "$particles" --no-window \
  --record "$E2E_WORK/c.vrec" "127.0.0.1:$port_a" <"$E2E_WORK/C.in" >"$E2E_WORK/C.log" 2>&1) &
PID_C=$!
E2E_PIDS+=("$PID_C")
exec {FD_C}>"$E2E_WORK/C.in"
wait_for_line A "joined; the group has 3 computer(s)." 30
send_keys A " "
for name in A B C; do
  wait_for_line "$name" "Recording the session to" 30
done
start_program O "" --observe "127.0.0.1:$port_a" --no-window --record "$E2E_WORK/o.vrec"
wait_for_line O "Recording the session to" 30

wait_for_line C "Stopped recording to \"$E2E_WORK/c.vrec\": File too large. The group goes on" 60
sleep 2
kill -0 "$PID_C" 2>/dev/null || fail "C ended when its recording stopped"
grep -q "left; the group has" "$E2E_WORK/A.log" && fail "a computer left the group when C's recording stopped"

# Pause, and let every computer record the paused state a while.
sleep 2
send_keys B "p"
for name in A B C O; do
  wait_for_line "$name" "The group is paused (P resumes it)." 30
done
sleep 2
end_in_order O A B C

# last_state FILE.csv: each particle's last position, one line each.
last_state() {
  awk -F, 'NR > 1 { last[$3] = $4 "," $5 "," $6 } END { for (p in last) print p "," last[p] }' "$1" | sort -n
}
for name in a b o; do
  "$VELOTRIX" --replay "$E2E_WORK/$name.vrec" --export-csv "$E2E_WORK/$name.csv" >"$E2E_WORK/export-$name.log" 2>&1 ||
    fail "the export of $name's recording failed: $(cat "$E2E_WORK/export-$name.log")"
  grep -q "damaged" "$E2E_WORK/export-$name.log" && fail "$name's recording is damaged: $(cat "$E2E_WORK/export-$name.log")"
  [ "$(head -n1 "$E2E_WORK/$name.csv")" = "time_s,computer,particle,x,y,z,speed_u_per_s,radius_u,kinetic_energy" ] ||
    fail "the table's columns: $(head -n1 "$E2E_WORK/$name.csv")"
  last_state "$E2E_WORK/$name.csv" >"$E2E_WORK/$name.last"
done
[ "$(wc -l <"$E2E_WORK/a.last")" -eq $((3 * particles)) ] || fail "A's recording has not every particle"
awk -F, '$2 != 0 || $3 != 0 || $4 != 0' "$E2E_WORK/a.last" | grep -q . || fail "no particle ever flew"
cmp -s "$E2E_WORK/a.last" "$E2E_WORK/b.last" || fail "A's and B's recordings end in different states"
cmp -s "$E2E_WORK/a.last" "$E2E_WORK/o.last" || fail "A's and the observer's recordings end in different states"

# C's file ends where the limit cut it: it plays up to there and says where.
"$VELOTRIX" --replay "$E2E_WORK/c.vrec" --export-csv "$E2E_WORK/c.csv" >"$E2E_WORK/export-c.log" 2>&1 ||
  fail "C's recording cannot be read: $(cat "$E2E_WORK/export-c.log")"
[ "$(wc -l <"$E2E_WORK/c.csv")" -gt 1 ] || fail "C's recording holds nothing"

# A recording cut in the middle plays up to the cut and names the byte.
size="$(stat -c %s "$E2E_WORK/a.vrec")"
head -c $((size / 2)) "$E2E_WORK/a.vrec" >"$E2E_WORK/cut.vrec"
"$VELOTRIX" --replay "$E2E_WORK/cut.vrec" --export-csv "$E2E_WORK/cut.csv" >"$E2E_WORK/export-cut.log" 2>&1 ||
  fail "the cut recording cannot be read: $(cat "$E2E_WORK/export-cut.log")"
grep -q "is damaged at byte [0-9]* (chunk [0-9]*): the file ends inside a chunk; the table ends there." "$E2E_WORK/export-cut.log" ||
  fail "the cut is not reported: $(cat "$E2E_WORK/export-cut.log")"
rows_cut="$(wc -l <"$E2E_WORK/cut.csv")"
rows_all="$(wc -l <"$E2E_WORK/a.csv")"
[ "$rows_cut" -gt 1 ] && [ "$rows_cut" -lt "$rows_all" ] || fail "the cut table has $rows_cut of $rows_all rows"
echo "record test passed"
