#!/usr/bin/env bash
# An observer without a window (--no-window --web) that nobody watches,
# beside a group of 4 members x 10 particles, all without windows on this
# machine: the observer's processor time (user and system, from
# /proc/PID/stat) and the members' ticks a second, over T seconds. It is
# web_bench without browsers; given several programs, the runs alternate
# between them, so that a drift of the machine's load falls on each alike.
#
#   bench/web/idle_observer.sh [--build DIR] [--runs N] [--seconds T] [program ...]
#
# DIR is a Release build (default build/release) with web_bench built; the
# programs default to DIR/velotrix. Goal: the observer at most 10 % of a
# core, and the members' ticks a second no lower than with an observer that
# ticks as often as it can.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/release"
runs=3
seconds=30
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    -*) echo "idle_observer.sh: unknown option $1" >&2; exit 2 ;;
    *) programs+=("$1"); shift ;;
  esac
done
[ ${#programs[@]} -gt 0 ] || programs=("$build/velotrix")
bench="$build/bench/web/web_bench"
if [ ! -x "$bench" ]; then
  echo "idle_observer.sh: no $bench (cmake --build $build --target web_bench velotrix)" >&2
  exit 1
fi

printf '%-50s %5s %16s %16s\n' program run "observer CPU %" "member ticks/s"
for run in $(seq 1 "$runs"); do
  for program in "${programs[@]}"; do
    # web_bench prints a header and one line for its single run without
    # browsers: clients, frames/s, min frames/s, observer CPU %, ticks/s.
    line="$(VELOTRIX="$program" "$bench" --computers 4 --particles 10 \
              --clients "" --seconds "$seconds" | awk '$1 == "0" && NF == 5')"
    if [ -z "$line" ]; then
      echo "idle_observer.sh: the run of $program gave no figures" >&2
      exit 1
    fi
    read -r _ _ _ cpu ticks <<<"$line"
    printf '%-50s %5d %16s %16s\n' "$program" "$run" "$cpu" "$ticks"
  done
done
