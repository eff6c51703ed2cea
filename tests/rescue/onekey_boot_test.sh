#!/usr/bin/env bash
# One-key recovery in the emulator, on the one-key fixture disk (make_boot_disk.sh disk ... onekey):
#   1. the rescue entry is installed into the fixture's GRUB configuration from this machine (on
#      the fixture's file systems taken out as trees), and a backup is set for the next start;
#      the boot goes into the rescue system, which runs tav and tavrescue (so every library they
#      load is in its initramfs), backs up the system partition into the one-key directory, and
#      restarts into the fixture, which prints its line;
#   2. the system partition's first megabytes are zeroed (the fixture no longer starts); a boot
#      into the rescue system with an unattended "RestoreSnap" of the latest snapshot restores it;
#      the next start prints the fixture's line, and the partition's files equal the snapshot's;
#   3. removing the rescue system leaves the fixture's GRUB configuration and scripts as they were.
#   onekey_boot_test.sh TAV TAVRESCUE CACHE_DIR [BENCH_OUT]
# With BENCH_OUT the timings of the rescue system are written there (bench/rescue_boot.sh).
# Exit status 77 (skip) without the emulator, GRUB's files, debugfs or a kernel.
set -euo pipefail
export LC_ALL=C.UTF-8
tav=$1 tavrescue=$2 cache=$3 bench_out=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
fixture="$here/../fixtures/make_boot_disk.sh"
# shellcheck source=../fixtures/make_boot_disk.sh
source "$fixture"
need qemu-system-x86_64 debugfs mkfs.ext4 grub-editenv

work=$(mktemp -d "${TMPDIR:-/tmp}/tav-onekey.XXXXXX")
trap 'rm -rf "$work"' EXIT
disk="$work/disk.img"
"$fixture" disk "$disk" onekey "$cache" || exit $?

# The kernel the fixture boots, and its modules (from this machine or the unpacked package).
kernel=$(find_kernel "$cache")
[ -n "$kernel" ] || skip "no kernel"
modules=""
for candidate in "/lib/modules/$(basename "$kernel" | sed 's/^vmlinuz-//')" \
                 "$cache/kernel-deb/lib/modules/$(basename "$kernel" | sed 's/^vmlinuz-//')"; do
  [ -f "$candidate/modules.dep" ] && modules=$candidate && break
done
[ -n "$modules" ] || skip "the modules of $kernel are missing"

# A program directory of the test's own: the programs, the grub-mkconfig for another root.
home="$work/home"
mkdir -p "$home/bin"
ln -s "$tav" "$home/bin/tav"
ln -s "$tavrescue" "$home/bin/tavrescue"
cp -r "$(dirname "$tav")/../lang" "$home/lang" 2>/dev/null || true
cp "$here/../fixtures/grub_mkconfig_standin.sh" "$home/grub-mkconfig"
export TAV_HOME="$home" TAV_RUN_DIR="$work/run"

fail() {
  echo "onekey_boot_test: $*" >&2
  exit 1
}
step() { echo "== $*"; }

take_out() { get_tree "$disk" "$1" "$2" "$3"; }
put_back_grub() { put_tree "$disk" "$work/grub" "$ONEKEY_GRUB_START" "$ONEKEY_GRUB_SECTORS" "$BOOT_FS_UUID" tavboot; }
place=(--root "$work/sys" --boot-dir "$work/grub" --rescue-fs "$BOOT_FS_UUID:/tav-rescue")

step "install the rescue system into the fixture's GRUB configuration"
take_out "$ONEKEY_GRUB_START" "$ONEKEY_GRUB_SECTORS" "$work/grub"
take_out "$ONEKEY_SYS_START" "$ONEKEY_SYS_SECTORS" "$work/sys"
take_out "$ONEKEY_BACKUP_START" "$ONEKEY_BACKUP_SECTORS" "$work/backup"
cp -a "$work/grub" "$work/grub.before"
cp -a "$work/sys" "$work/sys.before"
"$tav" rescue install "${place[@]}" --kernel "$kernel" --modules "$modules" --backup-drive "$work/backup" ||
  fail "install failed"
[ -d "$work/backup/$ONEKEY_DIR_NAME" ] || fail "no backup directory on the backup partition"
"$tav" rescue check "${place[@]}" || fail "check after install failed"
grep -q -- "--id tav-rescue" "$work/grub/grub/grub.cfg" || fail "no rescue entry in grub.cfg"
[ -f "$work/sys/etc/tav/msimsdmf.srg" ] || fail "no system marker"
"$tav" onekey backup --next-boot "${place[@]}" || fail "setting the backup for the next start failed"
grep -q "^next_entry=tav-rescue$" "$work/grub/grub/grubenv" || fail "grubenv: no next_entry"
put_back_grub
put_tree "$disk" "$work/sys" "$ONEKEY_SYS_START" "$ONEKEY_SYS_SECTORS" "$SYS_FS_UUID" tavsys
put_tree "$disk" "$work/backup" "$ONEKEY_BACKUP_START" "$ONEKEY_BACKUP_SECTORS" "$BACKUP_FS_UUID" tavbackup
cp -a "$work/sys" "$work/sys.snapshot"  # what the backup reads

step "boot: rescue system backs up, then the fixture starts"
start=$(date +%s)
"$fixture" boot-rw "$disk" 900 "$work/boot1.log" || { cat "$work/boot1.log" >&2; fail "first boot"; }
backup_seconds=$(($(date +%s) - start))
grep -q "^tav " "$work/boot1.log" || fail "tav did not run in the rescue system"
grep -q "Snapshot 1 written to" "$work/boot1.log" || { tail -c 4000 "$work/boot1.log" >&2; fail "no snapshot written"; }
take_out "$ONEKEY_BACKUP_START" "$ONEKEY_BACKUP_SECTORS" "$work/backup"
ls "$work/backup/$ONEKEY_DIR_NAME"/imbackup*.ego >/dev/null || fail "no volume in the one-key directory"
"$tav" onekey list --backup-drive "$work/backup" | tee "$work/list.txt"
grep -q "(locked)" "$work/list.txt" || fail "the baseline is not locked"
take_out "$ONEKEY_GRUB_START" "$ONEKEY_GRUB_SECTORS" "$work/grub"
grep -q "^tav_request=$" "$work/grub/grub/grubenv" || fail "the request was not cleared by the boot"

step "damage the system partition; it does not start"
dd if=/dev/zero of="$disk" bs=512 seek="$ONEKEY_SYS_START" count=8192 conv=notrunc status=none
if "$fixture" boot "$disk" 300 >/dev/null 2>&1; then fail "the damaged fixture still started"; fi

step "boot: unattended RestoreSnap of the latest snapshot, then the fixture starts"
"$tav" onekey restore --next-boot --snapshot latest "${place[@]}" || fail "setting the restore failed"
grep -q "^tav_request=tav.flow=RestoreSnap tav.snapshot=latest$" "$work/grub/grub/grubenv" || fail "grubenv: no request"
put_back_grub
start=$(date +%s)
"$fixture" boot-rw "$disk" 900 "$work/boot2.log" || { cat "$work/boot2.log" >&2; fail "second boot"; }
restore_seconds=$(($(date +%s) - start))
grep -q "restored onto" "$work/boot2.log" || fail "no restore in the log"
take_out "$ONEKEY_SYS_START" "$ONEKEY_SYS_SECTORS" "$work/sys.restored"
diff -r --no-dereference "$work/sys.snapshot" "$work/sys.restored" || fail "the restored files differ from the snapshot's"

step "remove the rescue system; the GRUB configuration is as before"
take_out "$ONEKEY_GRUB_START" "$ONEKEY_GRUB_SECTORS" "$work/grub"
"$tav" rescue remove "${place[@]}" || fail "remove failed"
cmp "$work/grub.before/grub/grub.cfg" "$work/grub/grub/grub.cfg" || fail "grub.cfg differs from before the install"
diff -r "$work/sys.before/etc/grub.d" "$work/sys/etc/grub.d" || fail "etc/grub.d differs from before the install"
[ ! -e "$work/grub/tav-rescue" ] || fail "the rescue directory is left"
[ ! -e "$work/sys/etc/tav/msimsdmf.srg" ] || fail "the system marker is left"

if [ -n "$bench_out" ]; then
  {
    echo "backup boot (GRUB, rescue system, backup, restart, fixture): $backup_seconds s"
    echo "restore boot (GRUB, rescue system, restore, restart, fixture): $restore_seconds s"
    grep -E "tav rescue: ready after|restored onto|written to" "$work/boot1.log" "$work/boot2.log" | sed 's/^[^:]*://' || true
  } >"$bench_out"
fi
echo "one-key recovery in the emulator: backup boot ${backup_seconds} s, restore boot ${restore_seconds} s"
