#!/usr/bin/env bash
# Whole-disk restores keep a disk bootable: the bootable fixture disk (GRUB 2's core image in the
# sectors before the first partition on MBR, in a BIOS boot partition on GPT) is backed up with
# `tav backup`, restored whole with `tav restore --disk` onto a larger disk (proportional layout:
# partitions move and grow) and onto a smaller one (file systems shrunk), and every restored disk
# is booted in the emulator. The GPT fixture leaves no room to shrink into (its partitions fill
# it), so its smaller case restores a backup of its larger restored copy.
#
#   whole_disk_boot_test.sh TAV CACHE_DIR
#
# CACHE_DIR is the fixture cache of make_boot_disk.sh. Exit status 77 (a skip) when the fixture
# cannot be made or booted here, or without root (growing and shrinking use loop devices).
set -euo pipefail
tav=$1
cache=$2
fixtures="$(cd "$(dirname "$0")/../fixtures" && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "whole_disk_boot_test.sh: growing and shrinking file systems use loop devices, which need root: skipped" >&2
  exit 77
fi
command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is missing: skipped" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAV_HOME="$work/home"
mkdir -p "$TAV_HOME"

fail() {
  echo "whole_disk_boot_test.sh: $*" >&2
  exit 1
}

# restore STORE DEST SECTORS [--layout L]: a whole-disk restore of snapshot 1's disk 1 onto a
# new disk image of SECTORS, checked by sfdisk.
restore() {
  local store=$1 dest=$2 sectors=$3
  shift 3
  truncate -s $((sectors * 512)) "$dest"
  "$tav" --yes restore "$store" --snapshot 1 --disk 1 --to "$dest" "$@" >"$work/restore.log" 2>&1 ||
    fail "the restore onto $dest failed: $(tail -n 5 "$work/restore.log")"
  sfdisk --verify "$dest" >/dev/null 2>&1 || fail "sfdisk --verify refuses the table of $dest"
}

# first_start IMAGE: the first partition's start; boot code sits before it, so it must not move.
first_start() { sfdisk -d "$1" | sed -n 's/^[^ ]*1 : start= *\([0-9]*\),.*/\1/p'; }

# boot IMAGE: boots the image and prints the line; fails the test when it does not.
boot() {
  "$fixtures/make_boot_disk.sh" boot "$1" || fail "$(basename "$1") does not boot after the restore"
}

for table in mbr gpt; do
  disk="$work/$table.img"
  "$fixtures/make_boot_disk.sh" disk "$disk" "$table" "$cache"
  "$tav" --yes backup "$disk" "$work/store-$table" >/dev/null 2>&1 || fail "the backup of the $table fixture failed"
  total=$(($(stat -c %s "$disk") / 512))

  larger="$work/$table-larger.img"
  restore "$work/store-$table" "$larger" $((total + 59392)) --layout proportional
  [ "$(first_start "$larger")" = "$(first_start "$disk")" ] || fail "the first partition of $table-larger moved"
  boot "$larger"

  smaller="$work/$table-smaller.img"
  if [ "$table" = mbr ]; then
    restore "$work/store-$table" "$smaller" $((total - 6144))
  else
    "$tav" --yes backup "$larger" "$work/store-$table-larger" >/dev/null 2>&1 || fail "the backup of $larger failed"
    restore "$work/store-$table-larger" "$smaller" $((total + 59392 - 40960))
  fi
  grep -q "layout: *proportional" "$work/restore.log" || fail "the smaller $table disk was not laid out proportionally"
  boot "$smaller"
  rm -f "$larger" "$smaller"
done
echo "every restored disk boots"
