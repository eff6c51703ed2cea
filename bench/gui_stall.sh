#!/usr/bin/env bash
# The GUI thread during a backup: the backup wizard backs up the reference disk
# (bench/make_reference_disk.sh) through tavserv on a private bus while the GUI thread's event
# loop is timed (build/bin/gui_stall_bench). Prints the backup's time and the longest stall.
#
# usage: gui_stall.sh [WORKDIR]        (default WORKDIR: /tmp/tav-gui-stall-bench)
#   BENCH_REUSE_DISK=1  reuse WORKDIR/ref-pristine.img from an earlier run
#   BENCH_BUILD=DIR     the build to use (default: build/ of this checkout; built when missing)
# Needs root (the service reads the disk image and owns its bus name here) and dbus-daemon.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-/tmp/tav-gui-stall-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
log="$work/logs"
rm -rf "$log" "$work/run"
mkdir -p "$log" "$work/run"
die() { echo "gui_stall: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "run it as root"
command -v dbus-daemon >/dev/null || die "dbus-daemon is missing"

build=${BENCH_BUILD:-$repo/build}
if [[ ! -x $build/bin/gui_stall_bench ]]; then
  echo "== building in $build"
  "$repo/scripts/build.sh" "$build" >"$log/build.log" 2>&1 || { tail -30 "$log/build.log"; die "build failed"; }
fi
source "$repo/bench/reference_disk.sh"
echo "== reference disk: $(numfmt --to=iec "$(used_bytes)") used of $(numfmt --to=iec $((part_size * 512)))"
rm -rf "$work/run"/* "$work/run/home"
mkdir -p "$work/run/home/lang"
cp "$repo/lang/lang.en-us.xml" "$work/run/home/lang/"
export TAV_HOME="$work/run/home" TAV_RUN_DIR="$work/run" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="qt.qpa.*=false"
echo "== load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/gui_stall_bench" "$img" "$work/run" 2> >(grep -v "propagateSizeHints\|XDG_RUNTIME_DIR" >&2)
