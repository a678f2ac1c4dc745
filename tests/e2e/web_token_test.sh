#!/usr/bin/env bash
# The web view of a closed group: the program prints the address with a
# token of 128 random bits; the page and the stream refuse requests
# without it. --web-control without --web is refused, and so is a port in
# use.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
unset DISPLAY WAYLAND_DISPLAY
PROBE="${WEB_PROBE:?}"

head -c 32 /dev/urandom >"$E2E_WORK/group.key"
chmod 600 "$E2E_WORK/group.key"
port_a="$(free_port)"
web_a="$(free_port)"
start_program A "" -l "$port_a" -particles 5 --no-window --web "$web_a" \
  --group-key-file "$E2E_WORK/group.key"
wait_for_line A "Waiting for other computers. Press SPACE to start." 30
send_keys A " "
wait_for_line A "in a browser to watch this group." 30
token="$(sed -n 's|^Open http://[0-9.]*:[0-9]*/?token=\([0-9a-f]*\) in a browser to watch this group.$|\1|p' "$E2E_WORK/A.log")"
[ "${#token}" -eq 32 ] || fail "no 32-digit token in the address: $(grep Open "$E2E_WORK/A.log")"

# The token with its first digit changed.
if [ "${token:0:1}" = 0 ]; then wrong="1${token:1}"; else wrong="0${token:1}"; fi
"$PROBE" "$web_a" --get "/" | grep -qx "status 403" || fail "the page without the token"
"$PROBE" "$web_a" --get "/?token=$wrong" | grep -qx "status 403" || fail "the page with a wrong token"
"$PROBE" "$web_a" --get "/?token=$token" | grep -qx "status 200" || fail "the page with the token"
refused="$("$PROBE" "$web_a" /stream 1 || true)"
[[ "$refused" == "refused 403"* ]] || fail "the stream without the token: $refused"
"$PROBE" "$web_a" "/stream?token=$token" 2 >"$E2E_WORK/probe.txt" || true
grep -q '^frame .* balls=5 visible=5 ' "$E2E_WORK/probe.txt" ||
  fail "the stream with the token: $(cat "$E2E_WORK/probe.txt")"

# The same port again: refused at start-up, before C joins anybody.
start_program C "" -l "$(free_port)" --no-window --web "$web_a" \
  --group-key-file "$E2E_WORK/group.key"
# The port is taken at start-up: C ends before it waits for SPACE.
wait_for_exit C 30
[ "$STATUS_C" -eq 5 ] || fail "a web port in use ended with $STATUS_C, not 5"
wait_for_line C "Cannot start the web view on port $web_a" 5

set +e
"$VELOTRIX" --no-window --web-control >"$E2E_WORK/control.out" 2>&1
status=$?
set -e
[ "$status" -eq 255 ] || fail "--web-control without --web ended with $status"
grep -q -- "--web-control needs --web PORT" "$E2E_WORK/control.out" ||
  fail "no reason for refusing --web-control alone"

kill -TERM "$PID_A"
wait_for_exit A 30
[ "$STATUS_A" -eq 0 ] || fail "A ended with $STATUS_A"
echo "PASS"
