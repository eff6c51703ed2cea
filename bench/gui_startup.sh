#!/usr/bin/env bash
# Times the start of the main program on an X server (Xvfb): from the start to the main window
# being mapped, a second start (which brings the first to the front and ends), and the close
# (SIGTERM, handled as the window's close button) with its exit status. Runs RUNS times (default
# 5) and prints each run and the slowest.
#
# usage: gui_startup.sh [TAVWIN] [RUNS]     (default TAVWIN: build/bin/tavwin)
# Needs xvfb-run (xvfb, xauth) and xwininfo (x11-utils). Nothing outside a temporary directory
# is touched; the service is not needed (the program says so and goes on).
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tavwin=${1:-$repo/build/bin/tavwin}
runs=${2:-5}
for tool in xvfb-run xauth xwininfo; do
  command -v "$tool" >/dev/null || { echo "gui_startup: $tool is missing" >&2; exit 3; }
done
[[ -x $tavwin ]] || { echo "gui_startup: no program at $tavwin" >&2; exit 1; }
work=$(mktemp -d /tmp/tav-gui-startup.XXXXXX)
xvfb=
cleanup() {
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home/lang" "$work/run"
cp "$repo/lang/lang.en-us.xml" "$work/home/lang/"
export TAV_HOME=$work/home TAV_RUN_DIR=$work/run TAV_SERVICE_BUS=unix:path=$work/no-bus
export XAUTHORITY=$work/Xauthority
display=:$((90 + RANDOM % 9))
xauth -f "$XAUTHORITY" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >/dev/null 2>&1
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp -auth "$XAUTHORITY" >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 1 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done

now() { date +%s.%N; }
slowest=0
for run in $(seq 1 "$runs"); do
  t0=$(now)
  "$tavwin" 2>"$work/first-$run.err" &
  pid=$!
  mapped=
  for _ in $(seq 1 1000); do
    if xwininfo -root -tree 2>/dev/null | grep -q '("tavwin" "tavwin")'; then mapped=$(now); break; fi
    sleep 0.01
  done
  [[ -n $mapped ]] || { echo "run $run: no window within 10 s" >&2; cat "$work/first-$run.err" >&2; kill "$pid"; exit 1; }
  shown=$(echo "$mapped - $t0" | bc)
  t1=$(now)
  "$tavwin" 2>"$work/second.err"
  second_status=$?
  second=$(echo "$(now) - $t1" | bc)
  t2=$(now)
  kill -TERM "$pid"
  wait "$pid"
  status=$?
  closed=$(echo "$(now) - $t2" | bc)
  printf 'run %d: window shown after %.3f s; second start ended after %.3f s (status %d); closed in %.3f s (status %d)\n' \
    "$run" "$shown" "$second" "$second_status" "$closed" "$status"
  if (( $(echo "$shown > $slowest" | bc) )); then slowest=$shown; fi
done
printf 'slowest start to a shown window: %.3f s (load average %s)\n' "$slowest" "$(cut -d' ' -f1-3 /proc/loadavg)"
