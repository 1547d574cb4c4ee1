#!/usr/bin/env bash
# The real program in a real X server, driven with real keyboard and mouse input, against the
# simulated relay board on a pseudo-terminal. Run by CTest inside its own D-Bus session.
#   run.sh BUILD_DIR
set -u
build=${1:?usage: run.sh BUILD_DIR}
vostem=$build/app/vostem
nocontrol=$build/tests/vostem_nocontrol
board=$build/tools/vostem-board
xclose=$build/tests/xclose
probe=$build/tests/atspi-probe

# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"

# A private X server on the first free display. It keeps its resources (Xft.dpi) when the last
# client goes.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_for 100 test -s "$work/display" || { echo "FAIL - Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# The probe sees the windows through their accessibility tree: what has the focus, where the
# controls are.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

# The visible window whose title is exactly $1 (xdotool's own search ignores case).
find_window() {
  local id
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && { echo "$id"; return 0; }
  done
  return 1
}
# Waits up to ten seconds for that window.
await_window() {
  local tries=100 id
  until id=$(find_window "$1"); do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
  echo "$id"
}

lines() { wc -l <"$work/board.log"; }
has_frame() { grep -q "$1" "$work/board.log"; }
# Whether process $1 ends with code $2 within ten seconds; one that hangs is killed.
exited_with() {
  wait_for 100 sh -c "! kill -0 $1" || kill -9 "$1" 2>/dev/null
  wait "$1"
  [ "$?" -eq "$2" ]
}

"$board" --port-dir "$work/ports" --quiet >"$work/board.log" 2>&1 &
pids+=($!)
wait_for 50 test -L "$work/ports/com1" || { echo "FAIL - the board did not start"; exit 1; }

VOSTEM_PORT_DIR="$work/ports" "$vostem" 2>"$work/vostem.err" &
app=$!
pids+=($app)
window=$(await_window Vostem)
check "the window opens" test -n "$window"
check "the window shows every control in full, with no scroll bar" "$probe" layout vostem Vostem
xdotool windowfocus --sync "$window"
check "Output 1 has the focus" "$probe" focused vostem Vostem "Output 1"
read -r x y < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')

# Keyboard only: Output 1 has the focus; tick it and Output 3, type port and address, Alt+S.
xdotool key space Tab Tab space Tab Tab
xdotool type --delay 30 "1"
xdotool key Tab
xdotool type --delay 30 "12"
xdotool key alt+s
check "a keyboard press sends board 12 outputs 1 and 3" wait_for 50 has_frame "\[0C A0\]"

# The mouse: untick Output 1, tick Output 2, press the button.
xdotool mousemove $((x + 15)) $((y + 16)) click 1
xdotool mousemove $((x + 15)) $((y + 40)) click 1
xdotool mousemove $((x + 52)) $((y + 164)) click 1
check "a mouse press sends outputs 2 and 3" wait_for 50 has_frame "\[0C 60\]"

# A bad port shows its message and sends nothing.
before=$(lines)
xdotool mousemove $((x + 28)) $((y + 130)) click 1
xdotool key ctrl+a
xdotool type --delay 30 "x"
xdotool key alt+s
dialog=$(await_window vostem)
check "a bad port shows the message dialog" test -n "$dialog"
if [ -n "$dialog" ]; then
  xdotool windowfocus --sync "$dialog"
  "$probe" focused vostem vostem OK
  xdotool key Return
  check "Enter dismisses the dialog" wait_for 50 eval '! find_window vostem >/dev/null'
fi
# The message comes before the port is opened and the press ends when it is dismissed: whatever
# it had sent would be there by now.
check "nothing was sent for the bad port" test "$(lines)" -eq "$before"

"$xclose" Vostem
check "closing the window ends the program with 0" exited_with "$app" 0
check "the program printed no errors" test ! -s "$work/vostem.err"

# The rules of the board the registry has at the window's port and address: the shutter's up
# and down never on at once, the fridge kept on, and a dead time long enough to look at the
# window while it waits.
mkdir -m 700 "$work/states"
cat >"$work/boards.toml" <<'EOF'
[[board]]
id = "shutter"
port = 1
address = 7
outputs = ["up", "down", "heater", { id = "fridge", keep = "on" }]
interlocks = [["up", "down"]]
dead_time = "8s"
EOF
chmod 600 "$work/boards.toml"
VOSTEM_PORT_DIR="$work/ports" VOSTEM_STATE_DIR="$work/states" VOSTEM_BOARDS="$work/boards.toml" \
  "$vostem" 2>"$work/rules.err" &
ruled=$!
pids+=($ruled)
window=$(await_window Vostem)
check "the window opens on a registry with rules" test -n "$window"
xdotool windowfocus --sync "$window"
read -r x y < <(xdotool getwindowgeometry "$window" | awk '/Position/ {split($2, p, ","); print p[1], p[2]}')
tick() { xdotool mousemove $((x + 15)) $((y + 16 + 24 * ($1 - 1))) click 1; }
press() { xdotool mousemove $((x + 52)) $((y + 164)) click 1; }
tick 1
tick 4
xdotool mousemove $((x + 28)) $((y + 130)) click 1
xdotool type --delay 30 "1"
xdotool mousemove $((x + 76)) $((y + 130)) click 1
xdotool type --delay 30 "7"
press
# Nothing is known of the board yet, so down may be on: the set goes off first, and up on after
# the dead time.
check "a board not known gets up and down off first" wait_for 50 has_frame "\[07 10\]"
check "up and the fridge go on" wait_for 150 has_frame "\[07 90\]"

before=$(lines)
tick 2
press
dialog=$(await_window vostem)
check "up and down at once show the message box" test -n "$dialog"
if [ -n "$dialog" ]; then
  xdotool windowfocus --sync "$dialog"
  "$probe" focused vostem vostem OK
  xdotool key Return
  check "Enter dismisses it" wait_for 50 eval '! find_window vostem >/dev/null'
fi
check "nothing was sent for up and down at once" test "$(lines)" -eq "$before"

# Down instead of up: up goes off, and down goes on after the dead time. Meanwhile the window
# answers (its accessibility tree is served by its event loop), and a click waits for the end.
tick 1
press
check "the swap switches up off first" wait_for 50 has_frame "\[07 10\]"
check "the window answers during the dead time" "$probe" layout vostem Vostem
check "... before down went on" eval '! has_frame "\[07 50\]"'
tick 3
check "down goes on after the dead time" wait_for 150 has_frame "\[07 50\]"
check "the click during the dead time was not taken into the press" eval '! has_frame "\[07 70\]"'
press
check "the click was kept for after it" wait_for 50 has_frame "\[07 70\]"
check "the two frames went out in order" \
  test "$(grep -o '\[07 [15]0\]' "$work/board.log" | tr -d '\n')" = "[07 10][07 10][07 50]"

# Closed during a dead time, the window finishes its press first: the board is not left with
# neither of the set on for want of its second frame.
tick 1
tick 2
press
check "up instead of down switches down off first" wait_for 50 has_frame "\[07 30\]"
"$xclose" Vostem
check "closed meanwhile, the window still sends up after the dead time" \
  wait_for 150 has_frame "\[07 B0\]"
check "closing the window with rules ends the program with 0" exited_with "$ruled" 0
check "the window with rules printed no errors" test ! -s "$work/rules.err"

# Start-up fails when the serial control is not there: the error box, then exit code 1.
"$nocontrol" 2>/dev/null &
broken=$!
pids+=($broken)
box=$(await_window "Application Error")
check "a failed start shows Application Error" test -n "$box"
if [ -n "$box" ]; then
  xdotool windowfocus --sync "$box"
  "$probe" focused vostem_nocontrol "Application Error" OK
  xdotool key Return
fi
check "a failed start exits with 1" exited_with "$broken" 1

# Denser screens, as desktops set them with Xft.dpi: Qt scales the window itself by the whole
# ratio, by part of it or not at all, and the program the rest. The window grows where its
# controls need it to and shows them all.
for setting in "144" "144 QT_ENABLE_HIGHDPI_SCALING=0" "192 QT_ENABLE_HIGHDPI_SCALING=0" \
  "120 QT_SCALE_FACTOR_ROUNDING_POLICY=RoundPreferFloor" "144 QT_SCALE_FACTOR_ROUNDING_POLICY=Round"; do
  read -r dpi settings <<<"$setting"
  echo "Xft.dpi: $dpi" | xrdb -nocpp -load -
  env $settings VOSTEM_PORT_DIR="$work/ports" "$vostem" 2>/dev/null &
  dense=$!
  pids+=($dense)
  check "at Xft.dpi $dpi ${settings:-scaled by Qt} every control shows" \
    "$probe" layout vostem Vostem
  kill "$dense"
  wait "$dense" 2>/dev/null
done
xrdb -nocpp -remove

# No display at all: one line on standard error and exit code 1, no core dump.
env -u DISPLAY "$vostem" >"$work/nodisplay.out" 2>"$work/nodisplay.err"
code=$?
check "without a display the program exits with 1" test "$code" -eq 1
check "without a display it says so in one line" test "$(wc -l <"$work/nodisplay.err")" -eq 1
cat "$work/nodisplay.err"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
