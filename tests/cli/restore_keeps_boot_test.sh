#!/usr/bin/env bash
# A partition restore with --restore-mbr brings a disk whose boot code, GRUB core image and boot
# file system were wiped back to booting: the bootable fixture disk is backed up with `tav
# backup`, wiped, restored with `tav restore`, and booted in the emulator.
#
#   restore_keeps_boot_test.sh TAV CACHE_DIR
#
# CACHE_DIR is the fixture cache of make_boot_disk.sh. Exit status 77 (a skip) when the fixture
# cannot be made or booted on this machine.
set -euo pipefail
tav=$1
cache=$2
fixtures="$(cd "$(dirname "$0")/../fixtures" && pwd)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAV_HOME="$work/home"
mkdir -p "$TAV_HOME" "$work/store"
disk="$work/disk.img"

"$fixtures/make_boot_disk.sh" disk "$disk" mbr "$cache"
"$tav" --yes backup "$disk" "$work/store" >/dev/null

# The boot code (keeping the table), the core image after it, and the boot partition's start.
dd if=/dev/zero of="$disk" bs=440 count=1 conv=notrunc status=none
dd if=/dev/zero of="$disk" bs=512 seek=1 count=2047 conv=notrunc status=none
dd if=/dev/zero of="$disk" bs=512 seek=2048 count=4096 conv=notrunc status=none
# Wiped boot code hangs the emulator, so this waits its whole limit: kept short.
if "$fixtures/make_boot_disk.sh" boot "$disk" 30 >/dev/null 2>&1; then
  echo "the wiped disk still boots: the check below would prove nothing" >&2
  exit 1
fi

"$tav" --yes restore "$work/store" --snapshot 1 --partition 1 --to "$disk:1" --restore-mbr >/dev/null
"$fixtures/make_boot_disk.sh" boot "$disk"
