#!/usr/bin/env python3
"""run-with-reader itself: the node only inside the sandbox, the control
socket reachable from a shell, a start-up script, the command's exit
status passed through, everything removed afterwards (also when the
runner is stopped by a signal), and a failed start reported as a failure.

    runner_test.py RUN_WITH_READER EMULATOR
"""
import os
import platform
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCRIPT = """\
# two cards ready at start
card %B4111111111111111^TEST/CARD^2512101?|;4111111111111111=2512101?|
track4 a 0042
"""

# The shell client inside the sandbox: each check its own exit status; $1
# is the file that gets the control socket's folder.
SHELL_CLIENT = """
    [ -e /dev/hidraw0 ] || exit 10
    [ "$QUENDRAX_EMULATOR_NODE" = /dev/hidraw0 ] || exit 15
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" status | grep -q " queued=2 " || exit 11
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" config | grep -q "vendor=0x0abc" || exit 12
    "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" "no-such-command" && exit 13
    printf "ping\\nstatus\\n" | "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" | grep -c "^ok" | grep -qx 2 || exit 14
    dirname "$QUENDRAX_EMULATOR_CONTROL" >"$1"
    exit 42"""

UHID_CLIENT = """
    [ -c "$QUENDRAX_EMULATOR_NODE" ] || exit 10
    [ "$("$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" node)" = "ok $QUENDRAX_EMULATOR_NODE" ] || exit 11
    exit 42"""


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def mounts():
    return Path("/proc/self/mounts").read_text()


def check_removed(state, directory_left, mount_left):
    if Path(state).is_dir():
        fail(directory_left)
    if state in mounts():
        fail(mount_left)


def check_command(runner, emulator, tmp):
    """The command runs in the sandbox: it sees the node, talks to the
    control socket, and its exit status comes back."""
    (tmp / "script").write_text(SCRIPT)
    status = subprocess.run([runner, "--emulator", emulator, "--script", tmp / "script", "--vendor", "0x0abc", "--",
                             "bash", "-c", SHELL_CLIENT, "bash", tmp / "state"]).returncode
    if status == 77:
        sys.exit(77)
    if status != 42:
        fail(f"exit status {status}, expected 42 from the command")
    state = (tmp / "state").read_text().rstrip("\n")
    check_removed(state, f"state directory {state} left behind", f"mount left behind in {state}")
    if " /dev/hidraw0 " in mounts():
        fail("/dev/hidraw0 mounted outside the sandbox")


def check_signal(runner, emulator, tmp):
    """Stopped by a signal while its command runs: still cleans up, at once."""
    state_file = tmp / "state2"
    running = subprocess.Popen([runner, "--emulator", emulator, "--", "bash", "-c",
                                'dirname "$QUENDRAX_EMULATOR_CONTROL" >"$1"; sleep 30', "bash", state_file])
    for _ in range(500):
        if state_file.exists() and state_file.stat().st_size:
            break
        time.sleep(0.01)
    else:
        running.kill()
        running.wait()
        fail("the command did not start")
    start = time.monotonic()
    running.send_signal(signal.SIGTERM)
    running.wait()
    if time.monotonic() - start > 5:
        fail("the runner took more than 5 s to stop")
    state = state_file.read_text().rstrip("\n")
    check_removed(state, f"state directory {state} left behind after SIGTERM", "mount left behind after SIGTERM")


def check_uhid(runner, emulator):
    """uhid: the kernel's own node, named in the environment and by the
    emulator alike; skipped here, as the runner's would be, without a
    usable /dev/uhid."""
    uhid = Path("/dev/uhid")
    if uhid.exists() and stat.S_ISCHR(uhid.stat().st_mode) and os.access(uhid, os.R_OK | os.W_OK):
        status = subprocess.run([runner, "--transport", "uhid", "--emulator", emulator, "--",
                                 "bash", "-c", UHID_CLIENT]).returncode
        if status != 42:
            fail(f"uhid: exit status {status}, expected 42 from the command")
    else:
        status = subprocess.run([runner, "--transport", "uhid", "--emulator", emulator, "--", "true"],
                                stderr=subprocess.DEVNULL).returncode
        if status != 77:
            fail(f"uhid without /dev/uhid gave {status}, expected 77")


def check_layouts(runner, emulator, tmp):
    """Without --emulator, as the release lays them out: the runner finds
    the emulator beside it, else in linux-ARCH/ for this machine; with
    neither it names both places."""
    arch = {"x86_64": "linux-x86-64", "aarch64": "linux-aarch64"}.get(platform.machine(),
                                                                       f"linux-{platform.machine()}")
    environment = {name: value for name, value in os.environ.items() if name != "QUENDRAX_READER_EMULATOR"}
    for layout in ("flat", "release", "none"):
        folder = tmp / layout
        (folder / arch).mkdir(parents=True)
        shutil.copy(runner, folder / "run-with-reader")
        placed = {"flat": folder / "reader-emulator", "release": folder / arch / "reader-emulator"}.get(layout)
        if placed:
            shutil.copy(emulator, placed)
        ran = subprocess.run([folder / "run-with-reader", "--", "bash", "-c", 'echo "$QUENDRAX_EMULATOR"'],
                             env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = ran.stdout.rstrip("\n")
        if layout == "flat" and not (ran.returncode == 0 and out == str(placed)):
            fail(f"beside the runner: {ran.returncode}, {out}")
        if layout == "release" and not (ran.returncode == 0 and out == str(placed)):
            fail(f"in {arch}/: {ran.returncode}, {out}")
        if layout == "none" and not (ran.returncode == 2 and f"not found in {folder} or {folder}/{arch}" in out):
            fail(f"no emulator: {ran.returncode}, {out}")


def main(argv):
    runner, emulator = argv[1], argv[2]
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        check_command(runner, emulator, tmp)
        check_signal(runner, emulator, tmp)
        check_uhid(runner, emulator)
        # An emulator that refuses its options is a failure, not a skip.
        status = subprocess.run([runner, "--emulator", emulator, "--output-length", "1", "--", "true"],
                                stderr=subprocess.DEVNULL).returncode
        if status != 2:
            fail(f"bad emulator option gave {status}, expected 2")
        check_layouts(runner, emulator, tmp)
    print("runner ok")


if __name__ == "__main__":
    main(sys.argv)
