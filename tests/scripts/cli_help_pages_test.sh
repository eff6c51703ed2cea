#!/usr/bin/env bash
# The manual pages and the bash completion follow the help texts of the built tav: a page for tav
# and one per command, each naming every option its help text names; the completion offers the
# commands and a command's options, read from the same texts.
#   cli_help_pages_test.sh TAV_PROGRAM
set -euo pipefail
tav=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$top/scripts/man-from-help.sh" "$tav" "$work/man"
commands=$("$tav" --help | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}')
[[ -n $commands ]] || fail "no commands read from tav --help"
[[ -s $work/man/tav.1 ]] || fail "no tav.1"
for c in $commands; do
  page="$work/man/tav-$c.1"
  if [[ ! -s $page ]]; then
    fail "no page for $c"
    continue
  fi
  grep -q "^\.TH TAV-${c^^} 1" "$page" || fail "tav-$c.1 has no title line"
  grep -q '^\.SH SYNOPSIS' "$page" || fail "tav-$c.1 has no synopsis"
  # Every option at the start of a help line is a tagged paragraph of the page.
  for opt in $("$tav" "$c" --help | grep -oE '^ +--[a-z][a-z-]*' | tr -d ' '); do
    grep -q "^\\\\fB${opt//-/\\\\-}" "$page" || fail "tav-$c.1 does not describe $opt"
  done
done
if command -v groff >/dev/null; then
  for page in "$work"/man/*.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || true
    [[ -z $warnings ]] || fail "$(basename "$page"): $warnings"
  done
fi

# The completion, with the built program first on PATH.
export PATH="$(dirname "$tav"):$PATH"
# shellcheck source=/dev/null
source "$top/cli/completion/tav.bash"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tav
  printf '%s\n' "${COMPREPLY[@]}"
}
[[ $(complete_words tav bac) == backup ]] || fail "tav bac does not complete to backup"
[[ $(complete_words tav help vali) == validate ]] || fail "tav help vali does not complete to validate"
complete_words tav backup src dir --vol | grep -qx -- --volume-size || fail "backup --vol does not offer --volume-size"
complete_words tav --yes restore --dry | grep -qx -- --dry-run || fail "restore --dry does not offer --dry-run"
complete_words tav backup src dir --compress h | grep -qx high || fail "--compress h does not offer high"

[[ $failures -eq 0 ]] || exit 1
echo "man pages and completion follow the help texts"
