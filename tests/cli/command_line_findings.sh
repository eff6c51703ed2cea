#!/usr/bin/env bash
# The command line as a new user meets it: a table of command lines, each with what it must give
# now (exit status, text it must and must not print), grouped by the finding they come from (one
# numbering, chains, killed runs and a second writer, errors for people, shapes, scripts).
#
#   command_line_findings.sh check TAV          runs every row through TAV; exit 1 on a mismatch
#   command_line_findings.sh table BEFORE TAV   a Markdown table of both builds' answers, and
#                                               whether TAV's meet the row (for a review)
#
# Each program runs from a copy of its bin/ and lang/ in a scratch directory, on its own copy of
# the fixtures (disks and storages made once with TAV), so neither build tree is written to and the
# rows of one build do not see the other's changes. Rows run in order: later rows see what earlier
# ones wrote. Exit status 77 (a skip) when a fixture tool is missing.
set -euo pipefail
export LC_ALL=C.UTF-8
unset TAV_HOME
top=$(cd "$(dirname "$0")/../.." && pwd)
mode=${1:-}
case $mode in
  check) [ $# -eq 2 ] || exit 2; builds=(after); after_tav=$2 ;;
  table) [ $# -eq 3 ] || exit 2; builds=(before after); before_tav=$2; after_tav=$3 ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install_copy() {  # build program
  mkdir -p "$work/$1/bin"
  cp "$2" "$work/$1/bin/tav"
  cp -r "$(dirname "$2")/../lang" "$work/$1/lang" 2>/dev/null || true
}
install_copy after "$after_tav"
[ "$mode" = table ] && install_copy before "$before_tav"

# ---- Fixtures, made once with the newer build ----
base="$work/base"
mkdir -p "$base"
cd "$base"
tav() { "$work/after/bin/tav" "$@"; }
fixture() {  # a fixture script's run; its exit status 3 means a tool is missing
  local rc=0
  "$@" >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq 3 ] && { echo "command_line_findings.sh: a fixture tool is missing: skipped" >&2; exit 77; }
  [ "$rc" -eq 0 ] || { echo "command_line_findings.sh: fixture failed: $*" >&2; exit 1; }
}
fixture "$top/tests/fixtures/make_sample_disk.sh" disk.img
# FAT32 1, extended 2 holding ext4 5 and NTFS 6.
fixture "$top/tests/fixtures/test_disk.sh" make ext.img mbrx "$work/state"
tav --yes backup disk.img store >/dev/null 2>&1
# A copy whose first volume has a flipped byte inside its units.
cp -r store damaged
python3 - damaged/imbackup0.ego <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
b[len(b) // 2] ^= 0x5A
open(p, 'wb').write(b)
PY
# The logical partition alone, then the whole disk.
tav --yes backup ext.img es --partition 5 >/dev/null 2>&1
tav --yes backup ext.img es >/dev/null 2>&1
# A chain of three, and a copy whose full snapshot's volume was removed by hand.
for _ in 1 2 3; do tav --yes backup disk.img chain >/dev/null 2>&1; done
cp -r chain broken
rm broken/imbackup0.ego
# A first backup killed (SIGKILL) once it wrote data.
fixture "$top/tests/fixtures/test_disk.sh" big big.img 256
tav backup big.img killed --compress high >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 1200); do
  [ "$(stat -c %s killed/imbackup0.ego 2>/dev/null || echo 0)" -gt 1048576 ] && break
  sleep 0.05
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -f big.img
# A directory holding another base name's volume, and an empty one.
mkdir mypc empty
cp store/imbackup0.ego mypc/mypc0.ego
# Destinations: smaller than the FAT32 partition, and large enough.
truncate -s 16M small.img
echo 'start=2048, size=20000, type=c' | sfdisk -q small.img >/dev/null 2>&1
truncate -s 64M big.img
echo 'start=2048, size=90000, type=c' | sfdisk -q big.img >/dev/null 2>&1
for build in "${builds[@]}"; do cp -a "$base" "$work/run-$build"; done

# ---- The rows ----
# row FINDING STATUS MUST ABSENT [flock DIR] ARGS...: MUST and ABSENT hold Perl regular
# expressions (several joined by ";;"; (?m) is set, so ^ and $ match at lines) that the command's
# standard output and error together must and must not match. "flock DIR" runs the command while
# another process holds the storage lock of DIR.
rows=()
row() { rows+=("$(printf '%q ' "$@")"); }

row "1 the disk's own numbers, one spelling" 0 'ext\.img:5 +logical' '' disks ext.img
row "1 a logical partition keeps its number in every snapshot" 0 '^ +5 +77824;;snapshot 2' '^ +1 +77824;;^ +2 +77824' list es
row "1 DISK:K names a partition for backup too" 0 'bytes stored' '' --yes backup ext.img:5 e5
row "1 the number tav disks showed exports it" 0 '' '' export es --snapshot 1 --partition 5 p5.img
row "2 a broken chain says which volume is missing" 0 'snapshot 3 .*incremental;;cannot be read.*imbackup0\.ego' '^snapshot 1 ' list broken
row "2 another disk's backup is not added quietly" 1 'another disk.*ext\.img' '' backup ext.img chain
row "2 delete refuses while others depend" 1 'continued by snapshots 2 and 3' '' delete chain --snapshot 1
row "2 delete of the last snapshot" 0 '' '' --yes delete chain --snapshot 3
row "2 numbers stay after a delete" 0 '^snapshot 2 ' '^snapshot 3 ' list chain
row "2 validate every snapshot" 0 '' '' validate chain --all
row "3 a killed first backup is passed over" 0 'passing over imbackup0\.ego' '' list killed
row "3 and removed by the next backup" 0 'removing imbackup0\.ego' '' --yes backup disk.img killed
row "3 a second writer fails at once" 1 'another backup is writing here' '' flock store --yes backup disk.img store
row "4 a damaged unit, no terminal" 1 'imbackup0\.ego' '\.cc\(\d+\);;[Uu]nknown error;;Success' validate damaged
row "4 --no still names volume and unit" 1 'imbackup0\.ego' '\.cc\(\d+\)' validate damaged --no
row "4 proofread texts" 1 'too small' 'enouth;;\.cc\(\d+\)' --yes restore store --snapshot 1 --partition 1 --to small.img:1
row "5 restore DIR DEST, dry run" 0 'dry run: nothing was written' '' restore store --snapshot 1 --partition 1 big.img:1 --dry-run
row "5 clone, dry run" 0 'nothing was written' '' clone disk.img:1 big.img:1 --dry-run
row "5 --opt=value" 0 '' '' validate store --snapshot=1
row "5 -- ends the options" 0 '' '' list -- store
row "5 global options after the command" 0 '' '' list store --yes
row "5 tav help CMD" 0 '^usage: tav validate' '^usage: tav backup' help validate
row "5 a usage error is one line" 2 "see 'tav restore --help'" '^usage:' restore store
row "5 a missing partition: backup" 1 'partition 7 does not exist' '' backup disk.img store2 --partition 7
row "5 a missing partition: export" 1 'no partition 7' '' export store --snapshot 1 --partition 7 out.img
row "5 --volume-size says what it takes" 2 'give at least 3M' '' backup disk.img store3 --volume-size 2M
row "6 an empty storage lists as empty" 0 '"snapshots": \[\]' '' list empty --json
row "6 times carry their zone, parents are shown" 0 '"created": "[0-9T:-]+[+-]\d\d:\d\d";;"parent": 1' '' list es --json
row "6 another base name is named" 0 'holds volume files of "mypc"' '' list mypc
row "6 --json on validate" 0 '"valid": true' '' validate store --json
row "6 --json on backup" 0 '^\{' '' backup disk.img store4 --json
row "6 plain progress when piped" 0 '^Validating disk\.img:1 \.\.\.Done$' '' validate store
row "6 the question after what it asks about" 1 '(?s)destination: partition 1 of big\.img.*Overwrite big\.img:1' '' restore store big.img:1 --snapshot 1 --partition 1
row "6 export to standard output" 0 '' '' export store --snapshot 1 --partition 2 -

# Runs every row with BUILD's program in its own copy of the fixtures; the answers land in
# $work/res-BUILD/N.{status,out}.
run_rows() {
  local build=$1 i=0
  mkdir -p "$work/res-$build"
  cd "$work/run-$build"
  for r in "${rows[@]}"; do
    eval "set -- $r"
    shift 4
    local cmd=("$work/$build/bin/tav")
    if [ "${1:-}" = flock ]; then
      cmd=(flock "$2" "${cmd[@]}")
      shift 2
    fi
    local status=0
    "${cmd[@]}" "$@" </dev/null >"$work/res-$build/$i.stdout" 2>"$work/res-$build/$i.stderr" || status=$?
    echo "$status" >"$work/res-$build/$i.status"
    # Binary output (export to standard output) is shown by its size.
    if grep -qaP '\x00' "$work/res-$build/$i.stdout"; then
      echo "($(stat -c %s "$work/res-$build/$i.stdout") bytes of data)" >"$work/res-$build/$i.stdout"
    fi
    cat "$work/res-$build/$i.stdout" "$work/res-$build/$i.stderr" >"$work/res-$build/$i.out"
    i=$((i + 1))
  done
}

# What is wrong with BUILD's answer to row N against its expectations (nothing when it meets them).
judge() {
  local build=$1 i=$2 r=${rows[$2]}
  eval "set -- $r"
  local want=$2 must=$3 absent=$4 got
  got=$(cat "$work/res-$build/$i.status")
  [ "$got" = "$want" ] || echo "exit status $got, not $want. "
  local IFS=$'\n' re
  for re in ${must//;;/$'\n'}; do
    grep -qPz -- "(?m)$re" "$work/res-$build/$i.out" || echo "does not print /$re/. "
  done
  for re in ${absent//;;/$'\n'}; do
    grep -qPz -- "(?m)$re" "$work/res-$build/$i.out" && echo "prints /$re/. "
  done
  return 0
}

for build in "${builds[@]}"; do run_rows "$build"; done

if [ "$mode" = check ]; then
  failed=0
  for i in "${!rows[@]}"; do
    eval "set -- ${rows[$i]}"
    verdict=$(judge after "$i")
    if [ -n "$verdict" ]; then
      failed=1
      echo "FAIL [$1] tav ${*:5}: $verdict" >&2
      sed 's/^/    /' "$work/res-after/$i.out" | head -n 20 >&2
    fi
  done
  [ "$failed" -eq 0 ] && echo "every row gives what it should (${#rows[@]} rows)"
  exit "$failed"
fi

show() {  # one run's output, on one table cell
  sed -e 's/|/\\|/g' -e 's/\r/<CR>/g' | head -c 400 | awk 'BEGIN { ORS = "<br>" } { print }'
}
echo '| finding | command line | before | after | after meets the row |'
echo '|---|---|---|---|---|'
for i in "${!rows[@]}"; do
  eval "set -- ${rows[$i]}"
  printf '| %s | `tav %s` |' "$1" "${*:5}"
  for build in before after; do
    printf ' %s: %s |' "$(cat "$work/res-$build/$i.status")" "$(show <"$work/res-$build/$i.out")"
  done
  verdict=$(judge after "$i")
  printf ' %s |\n' "${verdict:-yes}"
done
