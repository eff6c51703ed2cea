#!/usr/bin/env bash
# The program itself on the offscreen platform: it starts and answers on its socket, a second
# start brings the first to the front and ends at once, a start as root says that root is not
# needed and goes on, SIGTERM closes it cleanly (exit status 0) and frees the single-instance
# lock for the next start. tavwin_start_test.sh TAVWIN SOURCE_DIR
set -euo pipefail
tavwin=$1
src=$2
work=$(mktemp -d /tmp/tavwin_start_test.XXXXXX)
first=
cleanup() {
  [[ -n $first ]] && kill -KILL "$first" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "== $f" >&2; cat "$f" >&2; done; exit 1; }

mkdir -p "$work/home/lang" "$work/run"
cp "$src/lang/lang.en-us.xml" "$work/home/lang/"
export TAV_HOME=$work/home TAV_RUN_DIR=$work/run QT_QPA_PLATFORM=offscreen
export TAV_SERVICE_BUS=unix:path=$work/no-bus

wait_for_socket() {
  for _ in $(seq 1 200); do
    [[ -S $TAV_RUN_DIR/tavwin.sock ]] && return 0
    sleep 0.1
  done
  return 1
}

"$tavwin" 2>"$work/first.err" &
first=$!
wait_for_socket || fail "the first start does not listen"
if [[ $(id -u) -eq 0 ]]; then
  grep -q "does not need to run as root" "$work/first.err" || fail "no word that root is not needed"
fi

# A second start ends at once (status 0), saying so; the first goes on.
timeout 20 "$tavwin" 2>"$work/second.err" || fail "the second start did not end well"
grep -q "is already running" "$work/second.err" || fail "the second start did not say the first runs"
kill -0 "$first" || fail "the first instance ended"

# SIGTERM closes it like the window's close button: status 0, the lock is free again.
kill -TERM "$first"
status=0
wait "$first" || status=$?
first=
[[ $status -eq 0 ]] || fail "the first instance ended with status $status"

"$tavwin" 2>"$work/third.err" &
first=$!
wait_for_socket || fail "a start after the close does not become the first instance"
grep -q "is already running" "$work/third.err" && fail "the lock was not freed"
kill -TERM "$first"
wait "$first" || fail "the third start did not close cleanly"
first=
echo "tavwin start test: ok"
