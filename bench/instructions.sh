#!/usr/bin/env bash
# Instructions from the start of the program to the end of its first paint, the program's
# against the plain Qt baseline's, counted by valgrind's callgrind: steadier on a shared machine
# than times. The display is whatever QT_QPA_PLATFORM names (offscreen unless set).
#   instructions.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: instructions.sh BUILD_DIR}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
case $QT_QPA_PLATFORM in
  xcb) name=X11 ;;
  wayland) name=Wayland ;;
  *) name=$QT_QPA_PLATFORM ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # program -> instructions until its first paint is done
  LD_PRELOAD=$build/bench/libfirst-paint-probe.so VOSTEM_BENCH_PAINT_FD=9 \
    valgrind --tool=callgrind --callgrind-out-file="$work/out" "$1" 9>/dev/null 2>"$work/log" ||
    { cat "$work/log" >&2; return 1; }
  sed -n 's/^summary: *//p' "$work/out"
}

program=$(count "$build/app/vostem")
baseline=$(count "$build/bench/startup-baseline")
ratio=$(awk -v a="$program" -v b="$baseline" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" 'BEGIN { if (r > 1.05) print "MISSED" }')
printf '%-40s %12s %12s %7s %6s\n' "figure" "measured" "baseline" "ratio" "goal"
printf '%-40s %11.1fM %11.1fM %7s %6.2f %s\n' "instructions to first paint ($name)" \
  "$(awk -v a="$program" 'BEGIN { print a / 1e6 }')" "$(awk -v b="$baseline" 'BEGIN { print b / 1e6 }')" \
  "$ratio" 1.05 "$verdict"
[ -z "$verdict" ]
