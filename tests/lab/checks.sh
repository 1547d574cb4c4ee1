# What reached the emulated hardware while each scenario ran (sourced by run.sh): check_NAME
# for scenario_NAME in scenarios.sh. The records: ftdi.bytes and uart.bytes (what each device
# sent), trace.log (QEMU's trace events: how the drivers set the devices up), console.raw.

# The two bytes of a frame as hex: address, outputs as written on the command line ("1010").
frame_hex() {
  printf '%02x %02x' "$1" "$(((2#$2) << 4))"
}
trace_of() { window_text trace.log 3 "$1"; }
ftdi_sent() { window_hex ftdi.bytes 1 "$1"; }
uart_sent() { window_hex uart.bytes 2 "$1"; }

# The last trace event $2 of scenario $1, without its name and the adapter's bus address.
last_event() {
  trace_of "$1" | grep "^$2 " | tail -n1 | sed "s/^$2 //; s/^dev [0-9]*:[0-9]* //"
}
expect_last() {
  local got
  got=$(last_event "$1" "$2")
  [ "$got" = "$3" ] || fail "$1: the last $2 was '$got', not '$3'"
}

# The modem lines after each request that set them, one "DTR RTS" pair (1 on, 0 off) a line.
# The FTDI's SET_MODEM_CTRL (0x4001): the high byte says which lines change, the low byte how.
ftdi_lines() {
  local dtr=0 rts=0 value
  trace_of "$1" | sed -n 's/^usb_serial_handle_control .* got control 0x4001, value \(0x[0-9a-f]*\)$/\1/p' |
    while read -r value; do
      ((value & 0x100)) && dtr=$((value & 1))
      ((value & 0x200)) && rts=$(((value >> 1) & 1))
      echo "$dtr $rts"
    done
}
# The 16550's modem control register (offset 4): DTR bit 0, RTS bit 1.
uart_lines() {
  local value
  trace_of "$1" | sed -n 's/^serial_write write addr 0x04 val \(0x[0-9a-f]*\)$/\1/p' |
    while read -r value; do echo "$((value & 1)) $(((value >> 1) & 1))"; done
}
# While the port was open, DTR on and RTS off: once the program has set them so, they stay so
# until the close drops both. $2: the states, one "DTR RTS" pair a line.
expect_lines() {
  local name=$1 states=$2 set_at
  set_at=$(echo "$states" | grep -n '^1 0$' | head -n1 | cut -d: -f1)
  if [ -z "$set_at" ]; then
    fail "$name: the modem lines were never DTR on and RTS off: $(echo $states)"
    return
  fi
  [ "$(echo "$states" | tail -n +"$set_at" | uniq | tr '\n' ,)" = "1 0,0 0," ] ||
    fail "$name: the lines were not DTR on, RTS off from then until the close: $(echo $states)"
}

check_press_ftdi() {
  local sent
  sent=$(ftdi_sent press_ftdi)
  [ "$sent" = "$(frame_hex 12 1010)" ] || fail "press_ftdi: the adapter sent '$sent', not 0c a0"
  [ -z "$(uart_sent press_ftdi)" ] || fail "press_ftdi: the UART sent something too"
  expect_last press_ftdi usb_serial_set_baud "baud rate 2400"
  expect_last press_ftdi usb_serial_set_data "parity N, data bits 8, stop bits 1"
  expect_last press_ftdi usb_serial_set_flow_control "flow control 0"
  expect_lines press_ftdi "$(ftdi_lines press_ftdi)"
}

check_press_uart() {
  local sent
  sent=$(uart_sent press_uart)
  [ "$sent" = "$(frame_hex 12 1010)" ] || fail "press_uart: the UART sent '$sent', not 0c a0"
  [ -z "$(ftdi_sent press_uart)" ] || fail "press_uart: the adapter sent something too"
  expect_last press_uart serial_update_parameters "baudrate=2400 parity='N' data=8 stop=1"
  # Bit 5 of the modem control register is the automatic RTS/CTS flow control of 16750s.
  trace_of press_uart | grep -q '^serial_write write addr 0x04 val 0x[2367abef][0-9a-f]$' &&
    fail "press_uart: hardware flow control was switched on"
  expect_lines press_uart "$(uart_lines press_uart)"
}

check_hundred() {
  local i expected=""
  for ((i = 1; i <= 100; i++)); do
    # The outputs count through 0000 to 1111: i % 16 in the frame's high four bits.
    expected+="${expected:+ }$(printf '%02x %02x' "$i" "$(((i % 16) << 4))")"
  done
  local sent
  sent=$(ftdi_sent hundred)
  [ "$sent" = "$expected" ] ||
    fail "hundred: the adapter did not send the 100 frames in order: $(echo "$sent" | wc -w) bytes: $sent"
}

check_unplug() {
  # Held before its write, the first press sent nothing; the one while the adapter was out had
  # nowhere to go; the one held before the drain had handed its bytes over before the unplug.
  local sent expected
  expected="$(frame_hex 35 0011) $(frame_hex 36 0100) $(frame_hex 37 0101)"
  sent=$(ftdi_sent unplug)
  [ "$sent" = "$expected" ] || fail "unplug: the adapter sent '$sent', not '$expected'"
}

check_console() {
  # Nothing of the frame (fe 50) on the console, and its line left as it was: no new line
  # parameters, no write to its line control (3) or modem control (4) register.
  window_hex console.raw 4 console | grep -q 'fe 50' && fail "console: the frame reached the console"
  trace_of console | grep -q '^serial_update_parameters' &&
    fail "console: a UART's line parameters changed: $(trace_of console | grep '^serial_update_parameters')"
  trace_of console | grep -q '^serial_write write addr 0x0[34] ' &&
    fail "console: a UART's line or modem control register was written"
  [ -z "$(uart_sent console)$(ftdi_sent console)" ] || fail "console: a device sent something"
}

check_ports() {
  # Listing ports opens none of them.
  [ -z "$(uart_sent ports)$(ftdi_sent ports)" ] || fail "ports: a device sent something"
  trace_of ports | grep -qE '^(serial_update_parameters|usb_serial_set_baud)' &&
    fail "ports: listing set up a device"
}
