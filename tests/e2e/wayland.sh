#!/usr/bin/env bash
# The real program on a Wayland compositor (a headless Weston) through Qt's own Wayland plugin,
# against the simulated relay board on a pseudo-terminal. Wayland gives a client no way to read
# another's geometry or to type into it, so the window is seen and driven through its
# accessibility tree, as a screen reader would. Run by CTest inside its own D-Bus session.
#   wayland.sh BUILD_DIR
set -u
build=${1:?usage: wayland.sh BUILD_DIR}
vostem=$build/app/vostem
board=$build/tools/vostem-board
probe=$build/tests/atspi-probe

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

# A private compositor in the run's own runtime folder, and no X server to fall back on.
export WAYLAND_DISPLAY=vostem-test
unset DISPLAY
weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --use-pixman --idle-time=0 \
  --width=800 --height=600 >"$work/weston.log" 2>&1 &
pids+=($!)
wait_for 100 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ||
  { echo "FAIL - Weston did not start"; cat "$work/weston.log"; exit 1; }
export QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

"$board" --port-dir "$work/ports" --quiet >"$work/board.log" 2>&1 &
pids+=($!)
wait_for 50 test -L "$work/ports/com1" || { echo "FAIL - the board did not start"; exit 1; }
has_frame() { grep -q "$1" "$work/board.log"; }

# Starts the program with the given settings in its environment, waits for its window to show
# everything, and prints what it sees.
start() {
  env VOSTEM_PORT_DIR="$work/ports" "$@" "$vostem" 2>"$work/vostem.err" &
  app=$!
  pids+=($app)
}
stop() {
  kill "$app" 2>/dev/null
  wait "$app" 2>/dev/null
}

start
check "the window shows every control in full, with no scroll bar" "$probe" layout vostem Vostem
# A press: Output 1 and Output 3 ticked, port 1, address 12.
"$probe" press vostem Vostem "Output 1" && "$probe" press vostem Vostem "Output 3" &&
  "$probe" text vostem Vostem Port 1 && "$probe" text vostem Vostem Address 12 &&
  "$probe" press vostem Vostem "Set Outputs"
check "a press sends board 12 outputs 1 and 3" wait_for 50 has_frame "\[0C A0\]"
# Qt's frame came long before now: the window still shows everything inside it.
check "with Qt's frame drawn the window still shows every control" \
  "$probe" layout vostem Vostem >/dev/null
check "the program printed no errors" test ! -s "$work/vostem.err"
cat "$work/vostem.err"
stop

# Controls drawn larger than the defined window leaves room for, inside Qt's own frame.
start QT_ENABLE_HIGHDPI_SCALING=0 QT_FONT_DPI=144
check "at 144 dpi unscaled the window grows to show every control" "$probe" layout vostem Vostem
stop

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
