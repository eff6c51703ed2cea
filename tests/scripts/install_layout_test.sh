#!/usr/bin/env bash
# `cmake --install` of a build puts the service files where the system looks for them, whatever
# the prefix: the D-Bus policy in /usr/share/dbus-1/system.d, the activation file in
# /usr/share/dbus-1/system-services, the polkit actions in /usr/share/polkit-1/actions and the
# systemd units in /lib/systemd/system, all below DESTDIR; and every Exec line of the unit and
# activation files names the executable installed under the prefix.
#   install_layout_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The prefix the build was configured with, and one given at install time.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for prefix in "$configured" /opt/tav; do
  dest="$work/root${prefix//\//_}"
  if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "cmake --install with prefix $prefix failed"
    continue
  fi
  for f in /usr/share/dbus-1/system.d/org.tav.Service.conf \
           /usr/share/dbus-1/system-services/org.tav.Service.service \
           /usr/share/polkit-1/actions/org.tav.service.policy \
           /lib/systemd/system/tavserv.service \
           /lib/systemd/system/tavmount.service; do
    [[ -s $dest$f ]] || fail "prefix $prefix: $f is not installed"
  done
  # Nothing of the service files under the prefix, where nobody would read them (unless the
  # prefix is one of the system's own places).
  if [[ $prefix != /usr ]]; then
    for d in share/dbus-1 share/polkit-1 lib/systemd; do
      [[ ! -e $dest$prefix/$d ]] || fail "prefix $prefix: $d was installed under the prefix"
    done
  fi
  # Every Exec line names an installed executable below the prefix.
  for f in /usr/share/dbus-1/system-services/org.tav.Service.service /lib/systemd/system/tavserv.service \
           /lib/systemd/system/tavmount.service; do
    [[ -f $dest$f ]] || continue
    lines=$(grep -E '^Exec(Start)?=' "$dest$f" || true)
    [[ -n $lines ]] || fail "prefix $prefix: $f has no Exec line"
    while IFS= read -r line; do
      [[ -n $line ]] || continue
      program=${line#*=}
      program=${program%% *}
      [[ $program == "$prefix"/* ]] || fail "prefix $prefix: $f runs $program, which is not under the prefix"
      [[ -x $dest$program && -f $dest$program ]] || fail "prefix $prefix: $f runs $program, which was not installed"
      [[ $program != *@* ]] || fail "prefix $prefix: $f still holds a placeholder: $line"
    done <<<"$lines"
  done
  grep -q '^BusName=org.tav.Service$' "$dest/lib/systemd/system/tavserv.service" ||
    fail "prefix $prefix: tavserv.service names no bus name"
  grep -q '^SystemdService=tavserv.service$' "$dest/usr/share/dbus-1/system-services/org.tav.Service.service" ||
    fail "prefix $prefix: the activation file does not hand the start to tavserv.service"
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "every service file lands where the system looks, and every Exec line names an installed program"
