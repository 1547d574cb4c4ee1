# The lab's scenarios as the guest plays them, one function scenario_NAME each (sourced by
# guest.sh). Each has a twin check_NAME in run.sh that reads what reached the hardware while it
# ran; a new scenario is a pair of functions and its name in run.sh's list.

# One press through the FTDI adapter under ftdi_sio.
scenario_press_ftdi() {
  vostemctl_run set -p 1 -a 12 1010
  expect_status 0 "set -p 1"
}

# One press through the second 16550 UART under the 8250 driver.
scenario_press_uart() {
  vostemctl_run set -p 2 -a 12 1010
  expect_status 0 "set -p 2"
}

# A script's loop: 100 presses in a row on the adapter, addresses 1 to 100, the outputs
# counting through 0000 to 1111.
scenario_hundred() {
  local i=1 failed=0 first=""
  while [ $i -le 100 ]; do
    vostemctl_run set -p 1 -a $i "$(outputs_of $((i % 16)))"
    if [ "$status" != 0 ]; then
      failed=$((failed + 1))
      [ -n "$first" ] || first="press $i exited $status: $out"
    fi
    i=$((i + 1))
  done
  [ $failed = 0 ] || fail "$failed of 100 presses failed; the first: $first"
}
# 5 -> 0101: output 1 is the highest bit of the four.
outputs_of() {
  echo "$((($1 >> 3) & 1))$((($1 >> 2) & 1))$((($1 >> 1) & 1))$(($1 & 1))"
}

# The adapter pulled out in the middle of a press, at two moments; a press while it is out; and
# presses after it is back, with nothing restarted.
scenario_unplug() {
  unplugged_press write 33 0001
  vostemctl_run set -p 1 -a 34 0010
  expect_status 1 "set -p 1 without the adapter"
  expect_text "Port 1 (/lab/ports/com1 -> /dev/ttyUSB0) has no device: the link points to nothing" \
    "set -p 1 without the adapter"
  plug_back
  vostemctl_run set -p 1 -a 35 0011
  expect_status 0 "set -p 1 after plugging the adapter back"

  unplugged_press drain 36 0100
  plug_back
  vostemctl_run set -p 1 -a 37 0101
  expect_status 0 "set -p 1 after plugging the adapter back again"
}
# A press held at the moment $1 until the host has unplugged the adapter. It must fail with a
# clear error, not later than the press's own bound after the device went.
unplugged_press() {
  local end release
  out=$(LD_PRELOAD=/lab/libhold.so LAB_HOLD_DEVICE=ttyUSB0 LAB_HOLD_AT=$1 \
    vostemctl set -p 1 -a "$2" "$3" 2>&1)
  status=$?
  end=$(cut -d' ' -f1 /proc/uptime)
  show
  expect_status 1 "set -p 1 unplugged at $1"
  expect_text "Port 1 (/lab/ports/com1 -> /dev/ttyUSB0)" "set -p 1 unplugged at $1"
  case "$out" in
    *"went away"* | *"may not have arrived"*) ;;
    *) fail "unplugged at $1, vostemctl did not say the data may be lost: $out" ;;
  esac
  release=$(echo "$out" | sed -n 's/^lab hold: released at //p')
  if [ -z "$release" ]; then
    fail "unplugged at $1: the hold never released the press: $out"
  elif ! awk -v a="$release" -v b="$end" 'BEGIN { exit !(b - a < 10) }'; then
    # The press's bound is about 5 seconds; the rest is the emulator's slack on a busy machine.
    fail "unplugged at $1: the press took $release..$end s after the device went"
  fi
  await_device gone 30 || fail "unplugged at $1: /dev/ttyUSB0 is still there"
}
plug_back() {
  say plug
  await_device present 30 || fail "the adapter did not come back as /dev/ttyUSB0"
}

# The device of the list that starts with $1 has every one of the other pieces.
expect_device() {
  local entry piece
  entry=$(echo "$devices" | grep -F "{$1,")
  [ -n "$entry" ] || { fail "ports --json does not list $1"; return; }
  shift
  for piece in "$@"; do
    case "$entry" in *"$piece"*) ;; *) fail "ports --json: $piece is not in $entry" ;; esac
  done
}

# The guest's real console (ttyS0, console=ttyS0) as a port: refused, nothing written to it.
scenario_console() {
  vostemctl_run set -p 3 -a 254 0101
  expect_status 1 "set -p 3"
  expect_text "Port 3 (/lab/ports/com3 -> /dev/ttyS0) is the system console, so nothing was written to it" \
    "set -p 3"
}

# The port list on the guest's real sysfs: the adapter with its maker, product and serial
# number, the UART, the console.
scenario_ports() {
  vostemctl_run ports --json
  expect_status 0 "ports --json"
  # One device a line: {"port":1,...}
  local devices
  devices=$(echo "$out" | tr -d '\n ' | sed 's/},{/}\n{/g')
  expect_device '"port":1,"path":"/dev/ttyUSB0","link":"/lab/ports/com1"' \
    '"kind":"usb"' '"maker":"QEMU"' '"product":"QEMUUSBSERIAL"' "\"serial\":\"$(cat /lab/serial)\"" \
    '"driver":"ftdi_sio"' '"console":false'
  expect_device '"port":2,"path":"/dev/ttyS1","link":"/lab/ports/com2"' '"kind":"built-in"' \
    '"console":false'
  expect_device '"port":3,"path":"/dev/ttyS0","link":"/lab/ports/com3"' '"kind":"built-in"' \
    '"console":true'
  vostemctl_run ports
  expect_status 0 "ports"
  expect_text "the system console" "ports"
}
