# Helpers for the end-to-end tests: private X servers, programs fed through
# a FIFO on standard input, waiting for output lines, screenshots.
# Source it; every helper fails the test with a message on error.

set -euo pipefail

E2E_WORK="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-e2e.XXXXXX")"
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]:-}"; do
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  done
  if [ -z "${E2E_KEEP:-}" ]; then rm -rf "$E2E_WORK"; fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$E2E_WORK"/*.log; do
    [ -f "$log" ] || continue
    echo "---- $(basename "$log")" >&2
    cat "$log" >&2
  done
  exit 1
}

# start_xvfb NAME: starts a private X server and sets XDISPLAY_<NAME>.
start_xvfb() {
  local name="$1" file="$E2E_WORK/display-$1"
  Xvfb -displayfd 7 -screen 0 800x600x24 -nolisten tcp 7>"$file" \
    >/dev/null 2>&1 &
  E2E_PIDS+=($!)
  local i
  for i in $(seq 1 100); do
    [ -s "$file" ] && break
    sleep 0.1
  done
  [ -s "$file" ] || fail "Xvfb for $name did not start"
  printf -v "XDISPLAY_$name" ':%s' "$(head -n1 "$file")"
}

# start_program NAME DISPLAY ARGS...: runs velotrix with standard input
# from a FIFO (kept open, so no end of input) and output in NAME.log.
# Sets PID_<NAME>.
start_program() {
  local name="$1" display="$2"
  shift 2
  local fifo="$E2E_WORK/$name.in"
  mkfifo "$fifo"
  DISPLAY="$display" "$VELOTRIX" "$@" <"$fifo" >"$E2E_WORK/$name.log" 2>&1 &
  local pid=$!
  E2E_PIDS+=($pid)
  printf -v "PID_$name" '%s' "$pid"
  # Keep a writer open on a numbered descriptor for send_keys.
  eval "exec {FD_$name}>\"$fifo\""
}

# send_keys NAME TEXT: writes TEXT to the program's standard input.
send_keys() {
  local var="FD_$1"
  printf '%s' "$2" >&"${!var}"
}

log_of() { cat "$E2E_WORK/$1.log"; }

# free_port: a loopback port that is free right now.
free_port() { "$FREE_PORT"; }

# wait_for_line NAME PATTERN [SECONDS] [COUNT]: waits until NAME.log holds
# COUNT (default 1) lines matching the fixed string PATTERN.
wait_for_line() {
  local name="$1" pattern="$2" seconds="${3:-30}" count="${4:-1}" i
  for i in $(seq 1 $((seconds * 10))); do
    if [ "$(grep -cF -- "$pattern" "$E2E_WORK/$name.log" || true)" -ge "$count" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "$name did not print '$pattern' within $seconds s"
}

# wait_for_exit NAME [SECONDS]: waits for the program to end; sets
# STATUS_<NAME> to its exit status.
wait_for_exit() {
  local name="$1" seconds="${2:-30}" var="PID_$1" i
  local pid="${!var}"
  for i in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      local status=0
      wait "$pid" || status=$?
      printf -v "STATUS_$name" '%s' "$status"
      return 0
    fi
    sleep 0.1
  done
  fail "$name did not end within $seconds s"
}

# find_window DISPLAY: prints the id of the window titled Velotrix.
find_window() {
  local display="$1" i id
  for i in $(seq 1 300); do
    id="$(DISPLAY="$display" xdotool search --name '^Velotrix$' 2>/dev/null | head -n1 || true)"
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# screenshot DISPLAY FILE: the whole screen as PNG.
screenshot() {
  DISPLAY="$1" import -window root "$2" 2>/dev/null || fail "screenshot of $1 failed"
}

# colour_count FILE [GEOMETRY]: number of distinct colours (in a region).
colour_count() {
  if [ -n "${2:-}" ]; then
    convert "$1" -crop "$2" +repage -format %k info:
  else
    convert "$1" -format %k info:
  fi
}
