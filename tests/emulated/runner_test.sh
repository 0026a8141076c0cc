#!/usr/bin/env bash
# run-with-reader itself: the node only inside the sandbox, the control
# socket reachable from a shell, a start-up script, the command's exit
# status passed through, everything removed afterwards (also when the
# runner is stopped by a signal), and a failed start reported as a failure.
#   runner_test.sh RUN_WITH_READER EMULATOR
set -u
runner=$1
emulator=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/script" <<'SCRIPT'
# two cards ready at start
card %B4111111111111111^TEST/CARD^2512101?|;4111111111111111=2512101?|
track4 a 0042
SCRIPT

# The command runs in the sandbox: it sees the node, talks to the control
# socket, and its exit status comes back.
"$runner" --emulator "$emulator" --script "$tmp/script" --vendor 0x0abc -- bash -c '
    [ -e /dev/hidraw0 ] || exit 10
    [ "$QUENDRAX_EMULATOR_NODE" = /dev/hidraw0 ] || exit 15
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" status | grep -q " queued=2 " || exit 11
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" config | grep -q "vendor=0x0abc" || exit 12
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" "no-such-command" && exit 13
    printf "ping\nstatus\n" | "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" | grep -c "^ok" | grep -qx 2 || exit 14
    dirname "$QUENDRAX_EMULATOR_CONTROL" >"'"$tmp"'/state"
    exit 42'
status=$?
[ "$status" -eq 77 ] && exit 77
[ "$status" -eq 42 ] || fail "exit status $status, expected 42 from the command"
state=$(cat "$tmp/state")
[ -d "$state" ] && fail "state directory $state left behind"
grep -q "$state" /proc/self/mounts && fail "mount left behind in $state"
grep -q " /dev/hidraw0 " /proc/self/mounts && fail "/dev/hidraw0 mounted outside the sandbox"

# Stopped by a signal while its command runs: still cleans up, at once.
"$runner" --emulator "$emulator" -- bash -c 'dirname "$QUENDRAX_EMULATOR_CONTROL" >"'"$tmp"'/state2"; sleep 30' &
runner_pid=$!
for _ in $(seq 1 500); do [ -s "$tmp/state2" ] && break; sleep 0.01; done
[ -s "$tmp/state2" ] || fail "the command did not start"
start=$(date +%s)
kill -TERM "$runner_pid"
wait "$runner_pid"
[ $(( $(date +%s) - start )) -le 5 ] || fail "the runner took more than 5 s to stop"
state2=$(cat "$tmp/state2")
[ -d "$state2" ] && fail "state directory $state2 left behind after SIGTERM"
grep -q "$state2" /proc/self/mounts && fail "mount left behind after SIGTERM"

# uhid: the kernel's own node, named in the environment and by the
# emulator alike; skipped here, as the runner's would be, without a
# usable /dev/uhid.
if [ -c /dev/uhid ] && [ -r /dev/uhid ] && [ -w /dev/uhid ]; then
    "$runner" --transport uhid --emulator "$emulator" -- bash -c '
        [ -c "$QUENDRAX_EMULATOR_NODE" ] || exit 10
        [ "$("$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" node)" = "ok $QUENDRAX_EMULATOR_NODE" ] || exit 11
        exit 42'
    status=$?
    [ "$status" -eq 42 ] || fail "uhid: exit status $status, expected 42 from the command"
else
    "$runner" --transport uhid --emulator "$emulator" -- true 2>/dev/null
    status=$?
    [ "$status" -eq 77 ] || fail "uhid without /dev/uhid gave $status, expected 77"
fi

# An emulator that refuses its options is a failure, not a skip.
"$runner" --emulator "$emulator" --output-length 1 -- true 2>/dev/null
status=$?
[ "$status" -eq 2 ] || fail "bad emulator option gave $status, expected 2"
# Without --emulator, as the release lays them out: the runner finds the
# emulator beside it, else in linux-ARCH/ for this machine; with neither
# it names both places.
case $(uname -m) in x86_64) arch=linux-x86-64 ;; aarch64) arch=linux-aarch64 ;; *) arch=linux-$(uname -m) ;; esac
for layout in flat release none; do
    dir=$tmp/$layout
    mkdir -p "$dir/$arch"
    cp "$runner" "$dir/run-with-reader"
    case $layout in
        flat) cp "$emulator" "$dir/reader-emulator" ;;
        release) cp "$emulator" "$dir/$arch/reader-emulator" ;;
    esac
    out=$(env -u QUENDRAX_READER_EMULATOR "$dir/run-with-reader" -- bash -c 'echo "$QUENDRAX_EMULATOR"' 2>&1)
    status=$?
    case $layout in
        flat) [ "$status" -eq 0 ] && [ "$out" = "$dir/reader-emulator" ] || fail "beside the runner: $status, $out" ;;
        release) [ "$status" -eq 0 ] && [ "$out" = "$dir/$arch/reader-emulator" ] || fail "in $arch/: $status, $out" ;;
        none) [ "$status" -eq 2 ] && grep -qF "not found in $dir or $dir/$arch" <<<"$out" ||
            fail "no emulator: $status, $out" ;;
    esac
done
echo "runner ok"
