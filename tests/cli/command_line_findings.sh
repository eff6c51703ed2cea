#!/usr/bin/env bash
# Prints a Markdown table of command lines run through two builds of tav (before and after a
# change of the command line), with each one's exit status and output, for a review.
#   command_line_findings.sh BEFORE_TAV AFTER_TAV
# Each program runs from a copy of its bin/ and lang/ in a scratch directory, so neither build
# tree is written to. Needs the sample disk's tools (see tests/fixtures/make_sample_disk.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install_copy() {  # name program
  mkdir -p "$work/$1/bin"
  cp "$2" "$work/$1/bin/tav"
  cp -r "$(dirname "$2")/../lang" "$work/$1/lang" 2>/dev/null || true
}
install_copy before "$1"
install_copy after "$2"

cd "$work"
"$top/tests/fixtures/make_sample_disk.sh" disk.img >/dev/null
after/bin/tav --no backup disk.img store >/dev/null 2>&1
# A copy whose first volume has a flipped byte inside its units.
cp -r store damaged
python3 - damaged/imbackup0.ego <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
b[len(b) // 2] ^= 0x5A
open(p, 'wb').write(b)
PY
# A destination smaller than the FAT32 partition.
truncate -s 16M small.img
echo 'start=2048, size=20000, type=c' | sfdisk -q small.img >/dev/null 2>&1
# One large enough.
truncate -s 64M big.img
echo 'start=2048, size=90000, type=c' | sfdisk -q big.img >/dev/null 2>&1

show() {  # the output of one run, on one table cell
  sed -e 's/|/\\|/g' -e 's/\r/<CR>/g' | head -c 400 | awk 'BEGIN { ORS = "<br>" } { print }'
}
row() {  # finding, then the command line (after "tav")
  local finding=$1
  shift
  printf '| %s | `tav %s` |' "$finding" "$*"
  for build in before after; do
    local status=0 out
    "$build/bin/tav" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
    if grep -qaP '\x00' "$work/out"; then
      out="($(stat -c %s "$work/out") bytes of data)"
    else
      out=$(cat "$work/out")
    fi
    printf ' %s: %s' "$status" "$(printf '%s' "$out" | show)"
    [[ -s $work/err ]] && printf ' **stderr:** %s' "$(show < "$work/err")"
    printf ' |'
  done
  printf '\n'
}

echo '| finding | command line | before | after |'
echo '|---|---|---|---|'
row "4 errors: damaged unit, no terminal" validate damaged
row "4 --no names volume and unit" validate damaged --no
row "4 proofread texts" --yes restore store --snapshot 1 --partition 1 --to small.img:1
row "5 restore DEST positional, dry run" restore store --snapshot 1 --partition 1 big.img:1 --dry-run
row "5 clone dry run" clone disk.img:1 big.img:1 --dry-run
row "6 restore question without a terminal" restore store big.img:1 --snapshot 1 --partition 1
row "5 --snapshot=N" validate store --snapshot=1
row "5 -- ends options" list -- store
row "5 --yes after the command" list store --yes
row "5 tav help CMD" help validate
row "5 usage error" restore store
row "5 missing partition: backup" backup disk.img store2 --partition 7
row "5 missing partition: export" export store --snapshot 1 --partition 7 out.img
row "5 --volume-size limits" backup disk.img store3 --volume-size 2M
row "6 --json on validate" validate store --json
row "6 --json on backup" backup disk.img store4 --json
row "6 plain progress piped" validate store
row "6 export to stdout" export store --snapshot 1 --partition 2 -
