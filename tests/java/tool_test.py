#!/usr/bin/env python3
"""java -jar quendrax-api.jar, as a technician at a till or a script runs it
(quendrax.jar beside it), inside the runner's sandbox where the emulated
reader swipes the sample cards: each command line's exit status and what
it writes to standard output and standard error (never a stack trace);
the versions; reading cards (printed masked, never whole) and the
connection lost and back as the reader is unplugged and plugged in.

    tool_test.py API_JAR JAVA CARDS_FILE   (run under run-with-reader --script CARDS_FILE)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

USAGE = r"^usage: java -jar quendrax-api\.jar devices . diagnose IDS . read IDS"

# Each row: the jar (api, nolib, alone), the status, a regular expression
# that standard output must match on some line (None: must be empty), the
# same for standard error, then the command line.
COMMAND_LINES = [
    ("api", 0, r"^usage: java -jar quendrax-api\.jar COMMAND", None, "--help"),
    ("api", 0, r"^usage: java -jar quendrax-api\.jar COMMAND", None, "-h"),
    ("api", 0, r"^  read IDS \[SECONDS\] ", None, "help"),
    ("api", 0, r"^usage: java -jar quendrax-api\.jar read IDS \[SECONDS\]$", None, "help read"),
    ("api", 2, None, r"^quendrax: help: unknown command frob$", "help frob"),
    ("api", 2, None, r"^quendrax: no command given$", ""),
    ("api", 2, None, r"^quendrax: unknown command frob$", "frob"),
    ("api", 2, None, USAGE, "frob"),
    ("api", 2, None, r"^quendrax: not a 16-bit USB ID: 0x10000$", "read 0x10000 0x1209"),
    ("api", 2, None, r"^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): 12x9$", "diagnose 0x0001 12x9"),
    ("api", 2, None,
     r"^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal; with a leading zero it reads as neither: 0x0001,"
     r" or VVVV:PPPP as lsusb prints them\): 0001$", "diagnose 0001 1209"),
    ("api", 2, None, r"^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): -1$", "diagnose -1 0x1209"),
    ("api", 2, None, r"^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): 0x$", "diagnose 0x 0x1209"),
    ("api", 2, None, r"^quendrax: not a 16-bit USB ID: 65536$", "diagnose 65536 0x1209"),
    ("api", 0, r"^Card reader with vendor ID 0x1209 and product ID 0x0001 ", None, "diagnose 1 4617"),
    ("api", 0, r"^Card reader with vendor ID 0x1209 and product ID 0x0001 ", None, "diagnose 0X1 0x1209"),
    ("api", 2, None, r"^quendrax: not USB IDs of the form VVVV:PPPP", "read 1209:00001"),
    ("api", 2, None, r"^quendrax: read: wrong number of arguments$", "read 1209:0001 5 extra"),
    ("api", 2, None, r"^quendrax: read: wrong number of arguments$", "read 0x0001"),
    ("api", 2, None, r"^quendrax: not a number of seconds: 0$", "read 1209:0001 0"),
    ("api", 2, None, r"^quendrax: diagnose: wrong number of arguments$", "diagnose"),
    ("api", 2, None, r"^quendrax: devices: wrong number of arguments$", "devices all"),
    ("api", 2, None, r"^quendrax: --version: wrong number of arguments$", "--version 2"),
    ("api", 0, r"^/dev/hidraw0  IDs unknown: not in /sys/class/hidraw", None, "devices"),
    ("api", 0, r"^- /dev/hidraw0: owner root, group root, mode rw-rw-rw-; root may read and write it\.$", None,
     "diagnose 1209:0001"),
    ("api", 0, r"may be the reader: .read. tells\.$", None, "diagnose 0x0001 0x1209"),
    ("api", 0, r"^quendrax-api\.jar [0-9]", r".*", "--version"),
    ("api", 1, None, r"^Card reader with vendor ID 0x1209 and product ID 0x0002 \(USB 1209:0002\):$", "read 1209:0002 1"),
    ("nolib", 1, None,
     r"^quendrax: cannot load the native library: The Quendrax native library could not be loaded\. Tried:$",
     "read 1209:0001 1"),
    ("nolib", 1, r"^quendrax\.jar [0-9]", r"^library: not loaded: ", "version"),
    ("alone", 1, None, r"^quendrax: cannot load the native library: quendrax\.jar is neither on the class path nor beside",
     "read 1209:0001 1"),
    ("alone", 0, r"^  help \[COMMAND\] ", None, "--help"),
    ("alone", 0, r"may be the reader", None, "diagnose 1209:0001"),
]

STACK_TRACE = re.compile(r"^(Exception in thread|\tat )", re.MULTILINE)
UDEV_RULE = '    SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001.*", GROUP="quendrax", MODE="0660"'


def fail(message):
    print(f"tool_test: {message}", file=sys.stderr)
    sys.exit(1)


def lines(text):
    return text.splitlines()


def has_line(pattern, text):
    return re.search(pattern, text, re.MULTILINE) is not None


class Tool:
    def __init__(self, java, scratch):
        self.java = java
        self.scratch = scratch

    def run(self, jar, args):
        """The tool's status and its two streams (trailing newlines dropped);
        a stack trace on either fails the test."""
        done = subprocess.run([self.java, f"-Djava.io.tmpdir={self.scratch}", "-jar", str(jar), *args],
                              capture_output=True, text=True)
        out, err = done.stdout.rstrip("\n"), done.stderr.rstrip("\n")
        if STACK_TRACE.search(err) or STACK_TRACE.search(out):
            fail(f"{' '.join(args)} printed a stack trace: {err}")
        return done.returncode, out, err


def make_jars(api, java, scratch):
    """A jar of its own beside a quendrax.jar that carries no library, and
    one with no quendrax.jar beside it at all."""
    for name in ("nolib", "alone", "unpacked"):
        (scratch / name).mkdir()
    jar_tool = Path(java).resolve().parent / "jar"
    unpacked = scratch / "unpacked"
    subprocess.run([jar_tool, "xf", api.parent / "quendrax.jar"], cwd=unpacked, check=True)
    for natives in [*unpacked.glob("linux-*"), *unpacked.glob("win32-*")]:
        if natives.is_dir():
            shutil.rmtree(natives)
        else:
            natives.unlink()
    subprocess.run([jar_tool, "cfm", scratch / "nolib/quendrax.jar", "META-INF/MANIFEST.MF",
                    *sorted(os.listdir(unpacked))], cwd=unpacked, check=True)
    shutil.copy(api, scratch / "nolib/quendrax-api.jar")
    shutil.copy(api, scratch / "alone/quendrax-api.jar")


def check_command_lines(tool, api, scratch):
    for jar, want_status, want_out, want_err, args in COMMAND_LINES:
        path = api if jar == "api" else scratch / jar / "quendrax-api.jar"
        status, out, err = tool.run(path, args.split())
        what = f"[{jar}] {args or '(no arguments)'}"
        if status != want_status:
            fail(f"{what}: status {status}, not {want_status}; out: {out}; err: {err}")
        for stream, text, want in (("out", out, want_out), ("err", err, want_err)):
            if want is None:
                if text:
                    fail(f"{what}: standard {stream} is not empty: {text}")
            elif not has_line(want, text):
                fail(f"{what}: standard {stream} lacks /{want}/: {text}")


def check_devices_and_diagnose(tool, api):
    """devices and diagnose see the same node: the emulated reader's, which
    sysfs does not describe."""
    _, out, _ = tool.run(api, ["devices"])
    if "    owner root, group root, mode rw-rw-rw-: root may open it" not in lines(out):
        fail(f"devices: no access line: {out}")
    _, diagnosis, _ = tool.run(api, ["diagnose", "0x0001", "0x1209"])
    _, out, _ = tool.run(api, ["diagnose", "1209:0001"])
    if out != diagnosis:
        fail("diagnose 1209:0001 differs from diagnose 0x0001 0x1209")


def check_as_nobody(api, java, scratch):
    """As a user without access (nobody; the FUSE node is root's, mounted
    without allow_other, so nobody cannot even read its mode): the advice,
    not question marks, from both commands."""
    if os.getuid() != 0 or shutil.which("setpriv") is None:
        return
    home = scratch / "nobody"
    home.mkdir()
    shutil.copy(api, home / "quendrax-api.jar")
    scratch.chmod(0o755)
    home.chmod(0o755)
    (home / "quendrax-api.jar").chmod(0o644)
    for command, want in (("devices", 0), ("diagnose 1209:0001", 1)):
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", java,
                               "-Djava.io.tmpdir=/tmp", "-jar", home / "quendrax-api.jar", *command.split()],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        as_nobody = done.stdout.rstrip("\n")
        print(as_nobody)
        if has_line(r"(owner|group|mode) \?", as_nobody):
            fail(f"{command} as nobody: question marks: {as_nobody}")
        if not ("owner, group and mode cannot be read (permission denied)" in as_nobody
                and "a FUSE file that another user mounted" in as_nobody
                and has_line(r"`sudo usermod -aG quendrax [a-z]*`", as_nobody)):
            fail(f"{command} as nobody: no advice: {as_nobody}")
        if done.returncode != want:
            fail(f"{command} as nobody: status {done.returncode}, not {want}")
    if UDEV_RULE not in lines(as_nobody):
        fail("diagnose as nobody: no udev rule")


def check_versions(tool, api, java, scratch):
    _, out, _ = tool.run(api, ["version"])
    print(out)
    versions = [line[len("quendrax-api.jar "):] for line in lines(out) if line.startswith("quendrax-api.jar ")]
    if not versions or not versions[0]:
        fail("no API version")
    version = versions[0]
    if f"quendrax.jar {version}" not in lines(out):
        fail("no quendrax.jar version")
    library = re.search(rf"^library {re.escape(version)} from (/.*/libQuendrax\.so)$", out, re.MULTILINE)
    if library is None:
        fail("no library version")
    # A build of its own, named by quendrax.library.path: loaded, and said to be one.
    own = scratch / "own"
    own.mkdir()
    shutil.copy(library.group(1), own / "libQuendrax.so")
    with open(own / "libQuendrax.so", "ab") as lib:
        lib.write(bytes(4096))  # other bytes than the release's, the same library
    done = subprocess.run([java, f"-Dquendrax.library.path={own}/libQuendrax.so", "-jar", api, "version"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    owned = done.stdout.rstrip("\n")
    print(owned)
    if done.returncode != 0:
        fail(f"version with quendrax.library.path: status {done.returncode}")
    if (f"library {version} from {own}/libQuendrax.so (a build of its own, not one of this release's:"
            " chosen by quendrax.library.path)") not in lines(owned):
        fail("version did not say that the library is a build of its own")


def check_read(tool, api, cards_file):
    """The sample cards, swiped as soon as the reader is polled."""
    status, out, err = tool.run(api, ["read", "0x0001", "0x1209", "5"])
    print(out)
    if status != 0:
        fail(f"read: status {status}: {err}")
    if "Reading cards for 5 s; swipe a card." not in lines(err):
        fail(f"read: no word to swipe on standard error: {err}")
    cards = [line for line in Path(cards_file).read_text().splitlines() if line.startswith("card ")]
    read = [line for line in lines(out) if re.fullmatch(r"Card\[tracks .*, account \**[0-9]{4}\]", line)]
    if len(read) != len(cards):
        fail(f"not {len(cards)} cards read")
    # Card numbers from the cards file never appear whole, on either stream.
    for card in cards:
        number = re.match(r"card %B([0-9]*)", card)
        if number is not None and number.group(1) in out + err:
            fail("a card number was printed whole")


def wait_for(path, prefix, tenths):
    for _ in range(tenths):
        if any(line.startswith(prefix) for line in path.read_text().splitlines()):
            return
        time.sleep(0.1)


def check_unplug(api, java, scratch):
    """Unplugged and plugged in while read runs: both said as they happen, in
    order with the card swiped after the return."""
    def send(command):
        sent = subprocess.run([os.environ["QUENDRAX_EMULATOR"], "--send", os.environ["QUENDRAX_EMULATOR_CONTROL"],
                               command], stdout=subprocess.DEVNULL)
        if sent.returncode != 0:
            fail(f"the emulator did not take {command.split()[0]}: status {sent.returncode}")

    read_out, read_err = scratch / "read-out", scratch / "read-err"
    with open(read_out, "w") as out, open(read_err, "w") as err:
        reading = subprocess.Popen([java, f"-Djava.io.tmpdir={scratch}", "-jar", api, "read", "1209:0001", "8"],
                                   stdout=out, stderr=err)
    try:
        wait_for(read_err, "Reading cards", 100)
        time.sleep(1)
        send("unplug")
        wait_for(read_out, "connection lost", 50)
        send("plug")
        wait_for(read_out, "connection back", 50)
        send("card %B4111111111111111^DOE/JOHN^2812101123?|;4111111111111111=2812101123?|")
        status = reading.wait()
    finally:
        if reading.poll() is None:
            reading.kill()
            reading.wait()
    if status != 0:
        fail(f"read with an unplug: status {status}: {read_err.read_text().rstrip()}")
    said = read_out.read_text()
    print(said, end="")
    told = re.sub(r"^Card\[tracks [0-9]+/[0-9]+/0 bytes, account \*{12}1111\]$", "card", said.rstrip("\n"),
                  flags=re.MULTILINE)
    if told != ("connection lost: the reader is gone; looking for it by its IDs\n"
                "connection back: the reader is there again\n"
                "card"):
        fail("read did not tell the loss, the return and the card in order")


def main(argv):
    api, java, cards_file = Path(argv[1]), argv[2], argv[3]
    with tempfile.TemporaryDirectory(prefix="quendrax-tool.") as scratch_name:
        scratch = Path(scratch_name)
        tool = Tool(java, scratch)
        make_jars(api, java, scratch)
        check_command_lines(tool, api, scratch)
        check_devices_and_diagnose(tool, api)
        check_as_nobody(api, java, scratch)
        check_versions(tool, api, java, scratch)
        check_read(tool, api, cards_file)
        check_unplug(api, java, scratch)
    print("tool_test: exit statuses and streams of each command line, devices and diagnose agreeing, version,"
          " read with a loss and a return as expected")


if __name__ == "__main__":
    main(sys.argv)
