#!/usr/bin/env bash
# Writes the manual pages of tav from its own help texts: tav.1 from `tav --help` and tav-CMD.1
# from `tav CMD --help` for each command the overview lists.
#   man-from-help.sh TAV_PROGRAM OUTPUT_DIR
# A help text is read as: "usage:" lines (the synopsis), paragraphs, and option lines
# ("  --opt VALUE   text", continued by deeper-indented lines), which become tagged paragraphs.
set -euo pipefail

tav=$1
out=$2
mkdir -p "$out"
version=$("$tav" --version | awk '{print $2}')
date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)

# help text on stdin -> roff body on stdout
to_roff() {
  awk '
    function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); sub(/^\./, "\\\\\\&.", s); sub(/^'"'"'/, "\\\\\\&'"'"'", s); return s }
    BEGIN { section = "" }
    /^usage: / || (section == "SYNOPSIS" && /^       [a-z]/) {
      if (section != "SYNOPSIS") { print ".SH SYNOPSIS"; section = "SYNOPSIS" } else { print ".br" }
      sub(/^usage: /, ""); sub(/^ +/, ""); print esc($0); next
    }
    /^$/ { if (section == "SYNOPSIS") { print ".SH DESCRIPTION"; section = "DESCRIPTION" } else { print ".PP" }; next }
    /^[a-z][a-z ]*( \(.*\))?:$/ { print ".SH " toupper(substr($0, 1, length($0) - 1)); section = "X"; next }
    /^  +-/ || /^  [a-z][a-z]+  +/ {
      line = $0; sub(/^ +/, "", line)
      n = match(line, /  +/)
      if (n > 0) { tag = substr(line, 1, n - 1); text = substr(line, n + RLENGTH) } else { tag = line; text = "" }
      print ".TP"; print "\\fB" esc(tag) "\\fR"; if (text != "") print esc(text); next
    }
    { line = $0; sub(/^ +/, "", line); print esc(line) }
  '
}

page() {  # name title summary help-text-file
  {
    printf '.TH %s 1 "%s" "tav %s" "User Commands"\n' "$(echo "$1" | tr a-z A-Z)" "$date" "$version"
    printf '.SH NAME\n%s \\- %s\n' "$1" "$3"
    to_roff < "$4"
    if [[ $1 == tav ]]; then
      printf '.SH SEE ALSO\n'
      "$tav" --help | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {exit}' |
        sed 's/.*/\\fBtav-&\\fR(1)/' | paste -sd, - | sed 's/,/, /g'
    else
      printf '.SH SEE ALSO\n\\fBtav\\fR(1)\n'
    fi
  } > "$out/$1.1"
}

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$tav" --help > "$tmp"
page tav tav "back up, restore, browse and check disk snapshots" "$tmp"
"$tav" --help | awk '/^commands:/ {on = 1; next} on && /^  [a-z]/ {name = $1; $1 = ""; sub(/^ +/, ""); print name "\t" $0} on && /^$/ {exit}' |
  while IFS=$'\t' read -r command summary; do
    "$tav" "$command" --help > "$tmp"
    page "tav-$command" "$command" "$summary" "$tmp"
  done
