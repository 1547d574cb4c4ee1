#!/bin/sh
# The guest's first and only process (/init in the lab's initramfs). It loads the USB serial
# drivers, then runs each scenario the host names, between two meeting points with the host:
#   "@@LAB begin NAME"  the host notes how far each device's output has got, then answers "go";
#   "@@LAB end NAME"    the host notes it again and answers "go";
#   "@@LAB unplug" and "@@LAB plug" ask the host to take the adapter out or put it back (no
#   answer: the guest sees the device come and go itself).
# What only the guest can see (exit statuses, messages, the device list) it checks itself and
# reports as "@@LAB fail NAME: WHY"; what reached the hardware the host checks.
/bin/busybox --install -s /bin
export PATH=/bin:/lab
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /tmp /run/lock
stty -echo

scenario=boot
for module in $(cat /lab/modules); do
  insmod "/lab/$module.ko" || echo "@@LAB fail boot: module $module did not load"
done

say() { echo "@@LAB $*"; }
fail() { say "fail $scenario: $*"; }
meet() {
  say "$@"
  read -r answer
  [ "$answer" = go ] || { say "fail $scenario: the host answered '$answer'"; poweroff -f; }
}
# Waits up to $2 seconds for a device node to be there ($1 = "present") or gone.
await_device() {
  local tries=$(($2 * 10))
  while [ $tries -gt 0 ]; do
    if [ -e /dev/ttyUSB0 ]; then [ "$1" = present ] && return 0; else [ "$1" = gone ] && return 0; fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}
# Runs vostemctl with the arguments given; its exit status in $status, its output in $out,
# which also goes to the console for whoever reads the run's log.
vostemctl_run() {
  out=$(vostemctl "$@" 2>&1)
  status=$?
  show
}
show() {
  [ -z "$out" ] || echo "$out" | sed 's/^/  | /'
}
expect_status() {
  [ "$status" = "$1" ] || fail "vostemctl $2 exited $status, not $1: $out"
}
expect_text() {
  case "$out" in *"$1"*) ;; *) fail "vostemctl $2 did not say '$1': $out" ;; esac
}

# Port 1 is the FTDI adapter, port 2 the second UART, port 3 the console.
export VOSTEM_PORT_DIR=/lab/ports
mkdir -p "$VOSTEM_PORT_DIR"
ln -s /dev/ttyUSB0 "$VOSTEM_PORT_DIR/com1"
ln -s /dev/ttyS1 "$VOSTEM_PORT_DIR/com2"
ln -s /dev/ttyS0 "$VOSTEM_PORT_DIR/com3"

await_device present 30 || fail "boot: /dev/ttyUSB0 did not appear"

. /lab/scenarios.sh

for scenario in $(cat /lab/run); do
  meet begin "$scenario"
  if command -v "scenario_$scenario" >/dev/null; then "scenario_$scenario"; else fail "no such scenario"; fi
  meet end "$scenario"
done
say finished
poweroff -f
