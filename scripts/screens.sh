#!/usr/bin/env bash
# Makes the screenshots of every page the GUI tests visit, at the default size and at 800x600,
# with English texts: screens.sh [BUILD_DIR] (default build/). The pictures land in
# BUILD_DIR/screens; the tests that take them also check that no text is cut off or overlaps.
# The end-to-end pages (the backup's progress and its questions) need root and dbus-daemon.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
if [[ ! -f $dir/CMakeCache.txt ]]; then
  "$top/scripts/build.sh" "$dir"
else
  cmake --build "$dir" -j"$(nproc)"
fi
rm -rf "$dir/screens"
mkdir -p "$dir/screens"
status=0
QT_QPA_PLATFORM=offscreen ctest --test-dir "$dir" -L gui -j2 --output-on-failure || status=$?
echo "screens.sh: $(find "$dir/screens" -name '*.png' | wc -l) screenshots in $dir/screens"
exit $status
