#!/usr/bin/env bash
# The programs on the kernel's own serial drivers. Boots Debian's kernel (fetched and unpacked by
# scripts/install-deps, never installed here) in QEMU with an emulated FTDI adapter (ftdi_sio,
# /dev/ttyUSB0 in the guest) and a second 16550 UART (8250, /dev/ttyS1); the guest's console is
# its ttyS0. The guest runs vostemctl; this side reads what reached the emulated hardware: the
# bytes each device sent (file chardevs) and how the drivers set it up (QEMU's trace events).
#   run.sh VOSTEMCTL HOLD_LIBRARY CACHE_DIR [SCENARIO]...
set -u
# Sizes and offsets are counted in bytes.
export LC_ALL=C
vostemctl=${1:?usage: run.sh VOSTEMCTL HOLD_LIBRARY CACHE_DIR [SCENARIO]...}
hold=${2:?usage: run.sh VOSTEMCTL HOLD_LIBRARY CACHE_DIR [SCENARIO]...}
cache=${3:?usage: run.sh VOSTEMCTL HOLD_LIBRARY CACHE_DIR [SCENARIO]...}
shift 3
here=$(cd "$(dirname "$0")" && pwd)
# Every scenario, in the order one guest run plays them. Each is scenario_NAME in scenarios.sh
# (the guest's side) and check_NAME in checks.sh (what the hardware saw).
all_scenarios=(press_ftdi press_uart hundred unplug console ports)
scenarios=("${@:-${all_scenarios[@]}}")
# The whole run, boot included, on a busy machine; CTest's own limit is a little longer.
deadline=$((SECONDS + ${LAB_SECONDS:-170}))
serial_number=VOSTEMLAB1

failures=0
fail() {
  echo "FAIL - $*"
  failures=$((failures + 1))
}
die() {
  fail "$*"
  exit 1
}

# ---- What is needed, and no silent skip when it is missing

for tool in qemu-system-x86_64 busybox gzip strip; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/install-deps"
done
kernel_root=$cache/kernel
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-* 2>/dev/null | head -n1)
modules_dir=$(ls -d "$kernel_root"/lib/modules/* 2>/dev/null | head -n1)
[ -n "$vmlinuz" ] && [ -f "$modules_dir/modules.dep" ] ||
  die "Debian's kernel is not unpacked in $kernel_root: run scripts/install-deps"
[ -x "$vostemctl" ] || die "$vostemctl is not built"
[ -f "$hold" ] || die "$hold is not built"

work=$(mktemp -d /tmp/vostem-lab.XXXXXX)
qemu_pid=
reader_pid=
monitor_reader_pid=
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  [ -n "$reader_pid" ] && kill "$reader_pid" "$monitor_reader_pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$failures" -eq 0 ] && [ -z "${LAB_KEEP:-}" ]; then rm -rf "$work"; else echo "lab files: $work"; fi
}
trap cleanup EXIT
# Stopped from outside (CTest's own time limit), QEMU goes too.
trap 'exit 1' TERM INT

# ---- The initramfs: busybox, the USB serial drivers, the programs and their libraries

root=$work/root
mkdir -p "$root"/{bin,lab,proc,sys,dev,tmp}
cp "$(command -v busybox)" "$root/bin/busybox"
file -L "$root/bin/busybox" 2>/dev/null | grep -q 'statically linked' ||
  ldd "$root/bin/busybox" 2>&1 | grep -q 'not a dynamic executable' ||
  die "busybox is not the static one: install busybox-static"
ln -s busybox "$root/bin/sh"

# The modules in an order that loads: each one's dependencies (modules.dep) before it.
declare -A loaded=()
order=()
add_module() {
  local name=$1 line path dep
  line=$(grep -E "(^|/)${name//[-_]/[-_]}\.ko(\.xz|\.zst|\.gz)?:" "$modules_dir/modules.dep") ||
    die "the kernel has no module $name"
  path=${line%%:*}
  [ -n "${loaded[$path]:-}" ] && return
  for dep in ${line#*:}; do
    dep=$(basename "$dep")
    add_module "${dep%%.ko*}"
  done
  loaded[$path]=1
  local base
  base=$(basename "$path")
  base=${base%%.ko*}
  case "$path" in
    *.ko.xz) busybox xz -dc "$modules_dir/$path" >"$root/lab/$base.ko" || die "cannot unpack $path" ;;
    *.ko.zst) zstd -dcq "$modules_dir/$path" >"$root/lab/$base.ko" || die "cannot unpack $path" ;;
    *.ko.gz) gzip -dc "$modules_dir/$path" >"$root/lab/$base.ko" || die "cannot unpack $path" ;;
    *) cp "$modules_dir/$path" "$root/lab/$base.ko" ;;
  esac
  order+=("$base")
}
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do add_module "$module"; done
printf '%s\n' "${order[@]}" >"$root/lab/modules"

# The programs with the libraries the loader needs for them, where ldd finds them.
# Without their debugging sections, which the guest would only have to unpack.
strip --strip-debug -o "$root/lab/vostemctl" "$vostemctl" || die "cannot copy $vostemctl"
strip --strip-debug -o "$root/lab/libhold.so" "$hold" || die "cannot copy $hold"
for program in "$vostemctl" "$hold"; do
  ldd "$program" | grep -o '/[^ ]*' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
cp "$here/guest.sh" "$root/init"
cp "$here/scenarios.sh" "$root/lab/scenarios.sh"
chmod +x "$root/init"
printf '%s\n' "${scenarios[@]}" >"$root/lab/run"
echo "$serial_number" >"$root/lab/serial"
(cd "$root" && find . | busybox cpio -o -H newc -R 0:0 2>/dev/null | gzip -1) >"$work/initramfs.gz" ||
  die "cannot pack the initramfs"

# ---- The emulator

# Pipes for the console (ttyS0) and the monitor: QEMU reads NAME.in and writes NAME.out. (A
# pipe, not a socket, for the monitor: this script speaks to it without a socket client.)
for pipe in console monitor; do mkfifo "$work/$pipe.in" "$work/$pipe.out"; done
: >"$work/ftdi.bytes"
: >"$work/uart.bytes"
ftdi_device="usb-serial,id=ftdi,chardev=ftdi,serial=$serial_number"
# The guest runs without the kernel's defences against speculative execution: the emulated CPU
# says it needs them all, and emulating them (a page-table switch on every system call) took a
# quarter of the run's time. What the lab looks at, the serial drivers, does not depend on them.
qemu-system-x86_64 -accel tcg -m 256 -smp 1 -nodefaults -no-user-config -display none \
  -no-reboot -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1 mitigations=off" \
  -chardev pipe,id=console,path="$work/console" -serial chardev:console \
  -chardev file,id=uart,path="$work/uart.bytes" -serial chardev:uart \
  -device qemu-xhci,id=xhci \
  -chardev file,id=ftdi,path="$work/ftdi.bytes" -device "$ftdi_device" \
  -chardev pipe,id=monitor,path="$work/monitor" -mon chardev=monitor,mode=readline \
  -trace 'usb_serial_*' -trace serial_update_parameters -trace serial_write -D "$work/trace.log" \
  2>"$work/qemu.err" &
qemu_pid=$!
exec 7<>"$work/console.in" 8<>"$work/console.out" 5<>"$work/monitor.in" 6<>"$work/monitor.out"
# The console as it was written, byte for byte, and what the monitor answers.
cat <&8 >"$work/console.raw" &
reader_pid=$!
cat <&6 >"$work/monitor.log" &
monitor_reader_pid=$!

monitor() {
  echo "$*" >&5
}
# Whether QEMU still runs: an ended child stays in the process table (a zombie) until waited
# for, and kill -0 would take it for running.
qemu_running() {
  local state
  state=$(sed 's/.*) //' "/proc/$qemu_pid/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# ---- Meeting the guest

# Where each record stood at a meeting point, by scenario: begin_trace[NAME] and so on.
declare -A begin_at=() end_at=()
mark() {
  local sizes
  # The guest waits here, and QEMU flushes its trace log after every event.
  sizes="$(stat -c %s "$work/ftdi.bytes") $(stat -c %s "$work/uart.bytes")"
  sizes+=" $(stat -c %s "$work/trace.log") $(stat -c %s "$work/console.raw")"
  echo "$sizes"
}
# Bytes $2.. of record $1 ("ftdi.bytes") between the two marks of scenario $3, as hex.
window_hex() {
  local file=$1 index=$2 name=$3 from to
  from=$(echo "${begin_at[$name]}" | cut -d' ' -f"$index")
  to=$(echo "${end_at[$name]}" | cut -d' ' -f"$index")
  tail -c +"$((from + 1))" "$work/$file" | head -c "$((to - from))" | od -An -v -tx1 | tr -s ' \n' ' ' |
    sed 's/^ //; s/ $//'
}
window_text() {
  local file=$1 index=$2 name=$3 from to
  from=$(echo "${begin_at[$name]}" | cut -d' ' -f"$index")
  to=$(echo "${end_at[$name]}" | cut -d' ' -f"$index")
  tail -c +"$((from + 1))" "$work/$file" | head -c "$((to - from))"
}

current=boot
finished=
lines_done=0
while [ -z "$finished" ]; do
  [ "$SECONDS" -lt "$deadline" ] || { fail "the guest did not finish in time (in $current)"; break; }
  # Whole lines only: wc counts their ends.
  lines=$(wc -l <"$work/console.raw")
  if [ "$lines" -le "$lines_done" ]; then
    qemu_running || { fail "QEMU ended early (in $current)"; break; }
    sleep 0.05
    continue
  fi
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in
      "@@LAB begin "*)
        current=${line#@@LAB begin }
        echo "-- $current (at $SECONDS s)"
        begin_at[$current]=$(mark)
        echo go >&7
        ;;
      "@@LAB end "*)
        end_at[$current]=$(mark)
        echo go >&7
        ;;
      "@@LAB unplug") monitor device_del ftdi ;;
      "@@LAB plug") monitor device_add "$ftdi_device" ;;
      "@@LAB fail "*) fail "${line#@@LAB fail }" ;;
      "@@LAB finished") finished=1 ;;
    esac
  done < <(tail -n +"$((lines_done + 1))" "$work/console.raw" | head -n "$((lines - lines_done))")
  lines_done=$lines
done
# Every record is complete once the guest has finished: nothing is left to wait for.
kill "$qemu_pid" 2>/dev/null
wait "$qemu_pid" 2>/dev/null
qemu_pid=

echo "-- what the hardware saw (at $SECONDS s)"
source "$here/checks.sh"
for scenario in "${scenarios[@]}"; do
  if [ -z "${end_at[$scenario]:-}" ]; then
    fail "$scenario did not run to its end"
    continue
  fi
  "check_$scenario"
done

if [ "$failures" -ne 0 ]; then
  echo "---- the guest's console"
  tr -d '\r' <"$work/console.raw" | grep -av '^$' | tail -n 60
  echo "---- QEMU"
  cat "$work/qemu.err"
  exit 1
fi
echo "PASS - ${scenarios[*]} (in $SECONDS s)"
