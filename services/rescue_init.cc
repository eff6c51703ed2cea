// The start script of the rescue system.
#include "services/rescue_build.h"

namespace tav::services {

// Builds the shell script that starts the rescue system and returns it as text. After loading the
// modules listed in /etc/tav-modules, it polls /sys/class/block for a partition up to 40 times,
// 0.25 s apart (10 s), then waits 1 s more. Letters C to Z go out in partition order, and only to
// partitions that mounted: an unreadable partition uses no letter, and partitions past the 24th
// mounted one get none. The Console command is taken from the first Console line, with any spaces
// or tabs around '=', else tavrescue /RestoreSnap. The last tav.after word wins, and any unknown
// value reboots.
std::string rescue_init_script() {
  return R"INIT(#!/bin/busybox sh
# The rescue system of tav. Loads the disk and file-system modules, mounts every partition it can
# read (read-only, ext without replaying its journal) under /media and gives each a drive letter
# in the program directory's Settings.ini, then runs the rescue program (the Console command of
# Settings.ini). After it the machine restarts; tav.after=poweroff on the kernel command line
# powers it off instead, tav.after=shell leaves a shell on the console.
export PATH=/bin:/sbin:/opt/tav/bin HOME=/root TERM=linux
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /run /tmp /media /root
echo "tav rescue: starting on $(uname -r)"
while read -r module; do
  insmod "$module" 2>/dev/null
done </etc/tav-modules

# Disks appear a moment after their drivers.
waited=0
while [ "$waited" -lt 40 ]; do
  found=""
  for b in /sys/class/block/*; do [ -e "$b/partition" ] && found=1; done
  [ -n "$found" ] && break
  sleep 0.25
  waited=$((waited + 1))
done
sleep 1

settings=/opt/tav/Settings.ini
printf '\n[DriveLetters]\n' >>"$settings"
set -- C D E F G H I J K L M N O P Q R S T U V W X Y Z
for b in /sys/class/block/*; do
  [ -e "$b/partition" ] || continue
  [ $# -gt 0 ] || break
  dev=${b##*/}
  mkdir -p "/media/$dev"
  # ext without replaying its journal (nothing is written), else FAT.
  if mount -t ext4 -o ro,noload "/dev/$dev" "/media/$dev" 2>/dev/null; then
    type=ext
  elif mount -t vfat -o ro "/dev/$dev" "/media/$dev" 2>/dev/null; then
    type=vfat
  else
    rmdir "/media/$dev"
    continue
  fi
  echo "$1=/media/$dev" >>"$settings"
  echo "tav rescue: $1: /dev/$dev ($type)"
  shift
done

tav --version
echo "tav rescue: ready after $(cut -d ' ' -f 1 /proc/uptime) s"
console=$(sed -n 's/^[Cc]onsole[ 	]*=[ 	]*//p' "$settings" | head -n 1)
[ -n "$console" ] || console="tavrescue /RestoreSnap"
$console </dev/console >/dev/console 2>&1
echo "tav rescue: the rescue program ended with status $?"

after=reboot
for word in $(cat /proc/cmdline); do
  case $word in tav.after=*) after=${word#tav.after=} ;; esac
done
sync
for m in $(grep ' /media/' /proc/mounts | cut -d ' ' -f 2); do umount "$m" 2>/dev/null; done
sync
case $after in
  shell) exec sh </dev/console >/dev/console 2>&1 ;;
  poweroff) poweroff -f ;;
  *) reboot -f ;;
esac
)INIT";
}

}  // namespace tav::services
