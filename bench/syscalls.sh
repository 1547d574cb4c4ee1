#!/usr/bin/env bash
# System calls per press, the program's against the bare minimum's, counted with strace.
#   syscalls.sh BUILD_DIR
set -euo pipefail
tool=${1:?usage: syscalls.sh BUILD_DIR}/bench/press-syscalls
presses=200
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # mode presses -> number of system calls of the whole run
  strace -f -qq -o "$work/trace" "$tool" "$1" "$2"
  grep -v -e 'resumed>' -e '^[0-9]* +++' -e '^[0-9]* ---' "$work/trace" | wc -l
}

per_press() {
  local none many
  none=$(count "$1" 0)
  many=$(count "$1" "$presses")
  echo $(((many - none + presses / 2) / presses))
}

app=$(per_press app)
registered=$(per_press registered)
bare=$(per_press bare)
extra=$((app - bare))
verdict=""
[ "$extra" -le 4 ] || verdict="MISSED"
# A registry that did not change costs a press what looking for one costs without it.
rules=$((registered - app))
rulesVerdict=""
[ "$rules" -le 0 ] || rulesVerdict="MISSED"
printf '%-40s %12s %12s %7s %6s\n' "figure" "measured" "baseline" "more" "goal"
printf '%-40s %12d %12d %7s %6s %s\n' "system calls per press" "$app" "$bare" "+$extra" "+4" "$verdict"
printf '%-40s %12d %12d %7s %6s %s\n' "system calls per press with a registry" "$registered" "$app" \
  "+$rules" "+0" "$rulesVerdict"
[ -z "$verdict" ] && [ -z "$rulesVerdict" ]
