#!/usr/bin/env bash
# --replay without a window, to a web view: a short recording of a lone
# computer plays; at its end the view shows the recording's last state to
# the bit (the digest of the positions the export names); P in the
# terminal pauses the replay and "0" goes back to the start; the page's
# Reset does too; a cut copy plays up to the cut and says where.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
PROBE="${WEB_PROBE:?}"

port="$(free_port)"
start_program A "" -l "$port" -particles 30 --no-window --record "$E2E_WORK/a.vrec"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
send_keys A " "
wait_for_line A "Recording the session to" 30
sleep 6
end_in_order A
"$VELOTRIX" --replay "$E2E_WORK/a.vrec" --export-csv "$E2E_WORK/a.csv" >/dev/null ||
  fail "the export failed"

# The digest web_probe prints of the recording's last state: FNV-1a over
# every particle's x, y, z as float32, in particle order.
expected="$(python3 - "$E2E_WORK/a.csv" <<'PY'
import csv, struct, sys
last = {}
with open(sys.argv[1]) as f:
    for row in csv.DictReader(f):
        last[int(row['particle'])] = (float(row['x']), float(row['y']), float(row['z']))
h = 2166136261
for p in range(len(last)):
    for byte in struct.pack('<3f', *last[p]):
        h = ((h ^ byte) * 16777619) & 0xffffffff
print('%08x' % h)
PY
)"

web="$(free_port)"
start_program R "" --replay "$E2E_WORK/a.vrec" --no-window --web "$web" --web-control
wait_for_line R "Playing \"$E2E_WORK/a.vrec\": 1 computer(s) x 30 particle(s)" 30
wait_for_line R "in a browser to watch this group." 30
wait_for_line R "The replay reached the end of the recording" 60
stream="$(stream_path R)"
digest() { "$PROBE" "$web" "$stream" 2 | sed -n 's/^frame .* digest=\([0-9a-f]*\)$/\1/p' | tail -n1; }
[ "$(digest)" = "$expected" ] || fail "at its end the replay shows $(digest), the recording ends at $expected"

# "0" in the terminal: back to the start, playing again.
send_keys R "0"
moving() { local a; a="$(digest)"; sleep 0.5; [ "$(digest)" != "$a" ]; }
retry_until 30 moving || fail "the replay does not play again after 0"
send_keys R "p"
still() { local a; a="$(digest)"; sleep 1; [ "$(digest)" = "$a" ]; }
retry_until 30 still || fail "P does not pause the replay"
send_keys R "p"
retry_until 30 moving || fail "P does not resume the replay"
"$PROBE" "$web" --control Pause "$stream" >/dev/null || fail "the page's Pause was refused"
retry_until 30 still || fail "the page's Pause does not pause the replay"
end_in_order R

# A cut copy: plays up to the cut and says where.
size="$(stat -c %s "$E2E_WORK/a.vrec")"
head -c $((size * 2 / 3)) "$E2E_WORK/a.vrec" >"$E2E_WORK/cut.vrec"
start_program C "" --replay "$E2E_WORK/cut.vrec" --no-window
wait_for_line C "is damaged at byte" 30
grep -q "The recording \"$E2E_WORK/cut.vrec\" is damaged at byte [0-9]* (chunk [0-9]*): the file ends inside a chunk; it plays up to there" "$E2E_WORK/C.log" ||
  fail "the cut is not reported: $(cat "$E2E_WORK/C.log")"
wait_for_line C "The replay reached the end of the recording" 60
grep -q "where it is damaged" "$E2E_WORK/C.log" || fail "the end of a cut replay does not name the damage"
end_in_order C
echo "replay test passed"
