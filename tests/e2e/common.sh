# What both end-to-end runs share: a scratch folder and the processes to stop at the end, the
# tally of checks, and waiting on a condition. Sourced by run.sh and wayland.sh.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The accessibility bus this run's session bus starts puts its socket in the runtime folder, or
# without one in ~/.cache/at-spi, which every other run of the same user at once shares: they
# would take the bus from each other. Each run gets a runtime folder of its own.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
dbus-update-activation-environment XDG_RUNTIME_DIR

passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "FAIL - $name"
  fi
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tries=$1
  shift
  while ! "$@" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
