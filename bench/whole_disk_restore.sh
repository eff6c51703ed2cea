#!/usr/bin/env bash
# Times, in one run on the reference disk (bench/make_reference_disk.sh), a whole-disk restore
# with `tav restore --disk` beside what partclone needs for the same: the partition table written
# with sfdisk and `partclone.ext4 -r` of each partition from its partclone image. Prints MB/s of
# the file systems' used bytes and the ratio tav / partclone.
#
# usage: whole_disk_restore.sh [WORKDIR]        (default WORKDIR: /tmp/tav-whole-disk-bench)
#   BENCH_REUSE_DISK=1  reuse WORKDIR/ref-pristine.img from an earlier run
#   BENCH_TAV=PATH      time this tav instead of building one in Release in WORKDIR/build-release
#
# Every timed run starts with a cold page cache when run as root and its time includes a final
# sync. partclone reads and writes through loop devices the script attaches (root only) and
# always detaches; no other device is touched. Without partclone or root its row and the ratio
# are skipped with the reason. Everything stays in WORKDIR; it needs about 4 GiB free.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=${1:-/tmp/tav-whole-disk-bench}
mkdir -p "$work"
work=$(cd "$work" && pwd)
log="$work/logs"
out="$work/out"
rm -rf "$log" "$out"
mkdir -p "$log" "$out"

die() { echo "whole_disk_restore: $*" >&2; exit 1; }
is_root() { [[ $(id -u) -eq 0 ]]; }
have() { command -v "$1" >/dev/null 2>&1; }

loops=()
detach_loops() {
  local l
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || echo "whole_disk_restore: could not detach $l" >&2; done
  loops=()
}
trap detach_loops EXIT
trap 'exit 130' INT TERM
attached=""
attach() {  # attach FILE OFFSET SIZE [-r]: sets $attached (not in a subshell)
  attached=$(losetup --find --show ${4:-} -o "$2" --sizelimit "$3" "$1") || { attached=""; return 1; }
  loops+=("$attached")
}
drop_caches() {
  sync
  if is_root && [[ -w /proc/sys/vm/drop_caches ]]; then echo 3 >/proc/sys/vm/drop_caches; fi
}

tav=${BENCH_TAV:-}
if [[ -z $tav ]]; then
  build="$work/build-release"
  echo "== building tav (Release) in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_TESTS=OFF \
    -DTAV_BUILD_BENCH=OFF >"$log/cmake.log" 2>&1 || { tail -20 "$log/cmake.log"; die "cmake failed"; }
  cmake --build "$build" --target tav -j2 >"$log/build.log" 2>&1 || { tail -30 "$log/build.log"; die "build failed"; }
  tav="$build/bin/tav"
fi
[[ -x $tav ]] || die "no tav binary at $tav"
export TAV_HOME="$work/tav-home" TAV_RUN_DIR="$work/tav-run"
mkdir -p "$TAV_HOME" "$TAV_RUN_DIR"

source "$repo/bench/reference_disk.sh"
part_bytes=$((part_size * 512))
used=$(used_bytes)
(( used > 0 )) || die "could not read the file system's block counts"
disk_bytes=$(stat -c %s "$img")

# A destination disk image of the reference disk's size holding nothing.
blank_disk() { rm -f "$1"; truncate -s "$disk_bytes" "$1"; }

names=() secs=()
now() { date +%s.%N; }
timed() {  # timed NAME COMMAND...: appends the seconds, or "" when it failed
  local name=$1 slug=${1//[^A-Za-z0-9]/_} t0 t1 rc
  shift
  drop_caches
  echo "   $name ..."
  t0=$(now)
  "$@" >"$log/$slug.out" 2>"$log/$slug.err"
  rc=$?
  sync
  t1=$(now)
  names+=("$name")
  if (( rc != 0 )); then
    tail -5 "$log/$slug.err" >&2
    secs+=("")
    return 1
  fi
  secs+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')")
}
mbs() { awk -v u="$used" -v s="$1" 'BEGIN {printf "%.1f", (s > 0 ? u / 1e6 / s : 0)}'; }

echo "== backup of the reference disk (not timed)"
store="$out/store"
"$tav" --yes backup "$img" "$store" >"$log/backup.log" 2>&1 || { tail -5 "$log/backup.log"; die "the backup failed"; }
blank_disk "$out/dest.img"
timed "tav restore --disk" "$tav" restore "$store" --snapshot 1 --disk 1 --to "$out/dest.img" --yes
e2fsck -fn "$out/dest.img?offset=$part_offset" >"$log/check-tav.log" 2>&1 ||
  echo "   WARNING: the disk restored by tav does not check clean (see $log/check-tav.log)"
rm -f "$out/dest.img"

pc_note=""
if ! have partclone.ext4; then
  pc_note="skipped (partclone is not installed)"
elif ! is_root; then
  pc_note="skipped (needs root for loop devices)"
else
  attach "$img" "$part_offset" "$part_bytes" -r || die "could not attach a loop device"
  partclone.ext4 -c -q -s "$attached" -O "$out/partclone.img" -L "$log/partclone-c.log" >/dev/null 2>&1 ||
    die "partclone.ext4 -c failed (see $log/partclone-c.log)"
  detach_loops
  sfdisk -d "$img" >"$out/table.sfdisk"
  blank_disk "$out/dest.img"
  # The table, then each partition (the reference disk has one) through its loop device.
  partclone_restore() {
    sfdisk --quiet "$out/dest.img" <"$out/table.sfdisk" >/dev/null || return 1
    attach "$out/dest.img" "$part_offset" "$part_bytes" || return 1
    partclone.ext4 -r -q -s "$out/partclone.img" -O "$attached" -L "$log/partclone-r.log"
  }
  timed "partclone (sfdisk + -r)" partclone_restore
  detach_loops
  rm -f "$out/dest.img" "$out/partclone.img"
fi

echo
echo "Reference disk: $((disk_bytes >> 20)) MiB MBR image, one ext4 partition," \
  "$(awk -v u="$used" 'BEGIN {printf "%.1f", u / 1048576}') MiB used"
echo "MB/s: used bytes / 10^6 / seconds (times include a final sync)."
printf '%-26s %9s %9s\n' step seconds "MB/s"
for i in "${!names[@]}"; do
  if [[ -z ${secs[$i]} ]]; then printf '%-26s %s\n' "${names[$i]}" "FAILED (see $log)"; continue; fi
  printf '%-26s %9s %9s\n' "${names[$i]}" "${secs[$i]}" "$(mbs "${secs[$i]}")"
done
[[ -n $pc_note ]] && printf '%-26s %s\n' "partclone (sfdisk + -r)" "$pc_note"
if [[ ${#secs[@]} -eq 2 && -n ${secs[0]} && -n ${secs[1]} ]]; then
  awk -v a="${secs[0]}" -v b="${secs[1]}" 'BEGIN {printf "ratio tav / partclone: %.2fx (throughput)\n", b / a}'
else
  echo "ratio tav / partclone: not measured"
fi
echo "logs: $log"
