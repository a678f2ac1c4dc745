#!/usr/bin/env bash
# Makes the README's picture, docs/classroom.png: one computer started with
# --classroom under a private X server, its window shot after the particles
# have drawn their spirals for a while. Run it again after a change to what
# the window shows.
#
#   scripts/screenshot.sh [--binary PATH] [--particles N] [--seconds S]
#                         [--output FILE]
#
# The program is build/release/velotrix, else build/debug/velotrix, unless
# --binary names one. Needs Xvfb, xdotool, xwininfo, ss and ImageMagick
# (scripts/install-deps.sh installs them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary=""
particles=12
seconds=60
output="$root/docs/classroom.png"

usage() {
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --particles) particles="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --output) output="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "screenshot.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
done

if [ -z "$binary" ]; then
  for candidate in "$root/build/release/velotrix" "$root/build/debug/velotrix"; do
    if [ -x "$candidate" ]; then binary="$candidate"; break; fi
  done
fi
if [ -z "$binary" ] || [ ! -x "$binary" ]; then
  echo "screenshot.sh: no velotrix program; build it first or give --binary" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/velotrix-screenshot.XXXXXX")"
xvfb_pid=""
program_pid=""
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp -noreset 7>"$work/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

# A port to listen on that nothing listens on now (the computer joins no
# one).
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! ss -ltnH "sport = :$candidate" 2>/dev/null | grep -q .; then
    port="$candidate"
    break
  fi
done
[ -n "$port" ] || { echo "screenshot.sh: found no free port" >&2; exit 1; }

# The space on standard input starts the group of one; the input then stays
# open, so the program never reads the end of it.
mkfifo "$work/input"
"$binary" -l "$port" -particles "$particles" --classroom <"$work/input" \
  >"$work/program.log" 2>&1 &
program_pid=$!
exec 8>"$work/input"
printf ' ' >&8

for _ in $(seq 1 600); do
  grep -qF "Entering mainloop" "$work/program.log" && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qF "Entering mainloop" "$work/program.log"; then
  echo "screenshot.sh: the program did not start:" >&2
  cat "$work/program.log" >&2
  exit 1
fi

window=""
for _ in $(seq 1 300); do
  window="$(xdotool search --onlyvisible --name '^Velotrix$' 2>/dev/null | head -n1 || true)"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "screenshot.sh: no window titled Velotrix" >&2; exit 1; }

# The spirals grow while the particles are accelerated.
sleep "$seconds"

# The viewer's drawing area: the largest child of the window that is
# smaller than it (the viewer's decorations are thin strips beside it).
area="$(xwininfo -tree -id "$window" |
  awk '/^ *0x[0-9a-f]+ / {
         n = split($0, f, " "); geom = f[n - 1]; abs = f[n]
         split(geom, g, /[x+]/); split(abs, a, "+"); size = g[1] * g[2]
         if (top == 0) { top = size; next }
         if (size < top && size > best) { best = size; out = g[1] "x" g[2] "+" a[2] "+" a[3] }
       }
       /Width:/ && top == 0 { w = $NF }
       /Height:/ && top == 0 { top = w * $NF }
       END { print out }')"
[ -n "$area" ] || { echo "screenshot.sh: the window has no drawing area" >&2; exit 1; }

mkdir -p "$(dirname "$output")"
import -window root "$work/screen.png"
convert "$work/screen.png" -crop "$area" +repage -strip "$output"
echo "screenshot.sh: wrote $output ($area of the window, after $seconds s," \
  "$particles particles)"
