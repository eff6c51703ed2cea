#!/usr/bin/env bash
# Times the rescue system in the emulator: the one-key fixture is backed up and then restored in
# the rescue system (tests/rescue/onekey_boot_test.sh), and this prints the boot-to-restore
# figures: each whole boot (GRUB, the rescue system's start, the work, the restart into the
# fixture), when the rescue program started after the kernel, and the restore's rate inside it.
#   bench/rescue_boot.sh [BUILD_DIR]     (default: build)
# Needs what the test needs (qemu-system-x86, GRUB's i386-pc files, debugfs, a kernel).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$top/tests/rescue/onekey_boot_test.sh" "$build/bin/tav" "$build/bin/tavrescue" "$build/fixtures/boot" "$out" >/dev/null
cat "$out"
