"""What the release build's tools share: the cached Debian roots (made once
under a lock, under a temporary name, then renamed, so a half-made one is
never used), the bubblewrap wrappers that run Debian 11's compilers in them
with the source and build folders at the same paths inside and out, and the
checks and command runs that end the tool on a failure, as set -e would.
"""
import fcntl
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The top of the source tree (this module lives in tools/).
TOP = Path(__file__).resolve().parent.parent

# The folders of a root that bwrap binds into its new (empty) root.
SYSTEM_ENTRIES = ("usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32")

# Loads the library with the root's own dynamic loader and glibc and calls
# one native (it reads a setting and needs no JVM).
LOAD_CHECK_C = r"""#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <stdio.h>
int main(int argc, char **argv) {
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    int (*tracks)(void *, void *) = (int (*)(void *, void *))dlsym(library, "Java_Quendrax_getTracksToRead");
    if (!tracks || tracks(NULL, NULL) != 7) { fprintf(stderr, "Java_Quendrax_getTracksToRead is missing or wrong\n"); return 1; }
    printf("loaded and called by Debian 11's glibc %s\n", gnu_get_libc_version());
    return argc == 2 ? 0 : 1;
}
"""


class Tool:
    """One tool's messages ("NAME: ...") and its runs of other programs."""

    def __init__(self, name):
        self.name = name

    def say(self, message):
        print(f"{self.name}: {message}", file=sys.stderr, flush=True)

    def die(self, message, code=1):
        self.say(message)
        sys.exit(code)

    def need(self, *programs):
        """Ends the tool when a program is not on PATH."""
        for program in programs:
            if shutil.which(program) is None:
                self.die(f"{program} is missing (tools/install-deps)")

    def _spawn(self, command, **options):
        sys.stdout.flush()
        try:
            return subprocess.run([str(part) for part in command], **options)
        except FileNotFoundError:
            self.die(f"{command[0]}: not found", 127)

    def run(self, command, **options):
        """Runs a command; its failure ends the tool with its exit status."""
        done = self._spawn(command, **options)
        if done.returncode != 0:
            sys.exit(done.returncode if done.returncode > 0 else 128 - done.returncode)
        return done

    def output(self, command, **options):
        """A command's standard output without its trailing newlines."""
        return self.run(command, stdout=subprocess.PIPE, text=True, **options).stdout.rstrip("\n")

    def quiet(self, log, command, failed=None, **options):
        """Runs a command into log, showing the log only when it fails."""
        with open(log, "w") as out:
            code = self._spawn(command, stdout=out, stderr=subprocess.STDOUT, **options).returncode
        if code != 0:
            sys.stderr.write(Path(log).read_text(errors="replace"))
            self.die(failed or "failed: " + " ".join(str(part) for part in command))

    def same(self, a, b):
        """Ends the tool when two files differ."""
        if Path(a).read_bytes() != Path(b).read_bytes():
            self.die(f"{a} and {b} differ")


def jobs():
    """Parallel jobs: JOBS, else the processors this process may use."""
    return os.environ.get("JOBS") or str(len(os.sched_getaffinity(0)))


def cache_dir():
    """$QUENDRAX_CACHE, else ${XDG_CACHE_HOME:-$HOME/.cache}/quendrax."""
    cache = os.environ.get("QUENDRAX_CACHE")
    if not cache:
        cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quendrax")
    return Path(cache)


def _ready(entry, marker, recipe):
    stamp = entry / marker
    return stamp.is_file() and stamp.read_text().rstrip("\n") == recipe


def made_once(entry, marker, recipe, make, check=None):
    """The cache entry, made once: make(folder) fills a new folder, which gets
    the marker file holding recipe and then replaces the entry. A lock
    beside the entry keeps two tools from making it at once; check() runs
    under the lock before anything is made (it ends the tool when the entry
    cannot be made). A change of recipe makes a new entry."""
    if _ready(entry, marker, recipe):
        return entry
    entry.parent.mkdir(parents=True, exist_ok=True)
    with open(entry.parent / f"{entry.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _ready(entry, marker, recipe):
            return entry
        if check:
            check()
        new = Path(tempfile.mkdtemp(prefix=f"{entry.name}.new.", dir=entry.parent))
        try:
            make(new)
            (new / marker).write_text(recipe + "\n")
            new.chmod(0o755)
            shutil.rmtree(entry, ignore_errors=True)
            new.rename(entry)
        except BaseException:
            shutil.rmtree(new, ignore_errors=True)
            raise
    return entry


def _remove(folder, pattern):
    for path in folder.glob(pattern):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink()


def debootstrap_root(tool, name, suite, variant, packages, what, again=()):
    """The cached root NAME made by debootstrap (suite, variant, packages
    included), made once; what says what it is in the message shown while
    it is made; again holds the tool's arguments that make it as root."""
    cache = cache_dir()
    root = cache / name
    recipe = f"{suite} {variant} {packages}"

    def check():
        if os.getuid() != 0:
            tool.say(f"{root} is missing and making it needs root (debootstrap).")
            print(f"  Run once as root: QUENDRAX_CACHE={cache} {' '.join([sys.argv[0], *again])}",
                  file=sys.stderr)
            sys.exit(1)
        if shutil.which("debootstrap") is None:
            tool.die("debootstrap is not installed (tools/install-deps)")

    def make(new):
        tool.say(f"making {what} in {root} (once; a few minutes)")
        log = new.with_name(new.name + ".log")
        mirror = os.environ.get("QUENDRAX_DEBIAN_MIRROR", "").split()
        with open(log, "w") as out:
            code = subprocess.run(["debootstrap", f"--variant={variant}", f"--include={packages}", suite, str(new),
                                   *mirror], stdout=out, stderr=subprocess.STDOUT).returncode
        if code != 0:
            sys.stderr.write(log.read_text(errors="replace"))
            log.unlink()
            sys.exit(1)
        log.unlink()
        # Neither the downloaded packages nor the lists are needed again.
        _remove(new, "var/cache/apt/archives/*.deb")
        _remove(new, "var/lib/apt/lists/*")

    return made_once(root, ".quendrax-root", recipe, make, check)


def system_binds(root):
    """bwrap options that put the root's system folders into an empty new
    root (links stay links)."""
    options = []
    for entry in SYSTEM_ENTRIES:
        path = Path(root) / entry
        if path.is_symlink():
            options += ["--symlink", os.readlink(path), f"/{entry}"]
        elif path.is_dir():
            options += ["--ro-bind", str(path), f"/{entry}"]
    return options


def write_script(path, text):
    """Writes an executable script under a temporary name, then renames it."""
    path = Path(path)
    new = path.with_name(path.name + ".new")
    new.write_text(text)
    new.chmod(0o755)
    new.rename(path)


def bwrap_script(path, root, comment, read_only=(), writable=(), command='"$@"'):
    """Writes a /bin/sh script that runs command in root through bwrap, the
    read_only and writable folders at their own paths, in the caller's
    folder. comment: the script's header lines."""
    system = " ".join(shlex.quote(option) for option in system_binds(root))
    binds = [f"--ro-bind {shlex.quote(str(folder))} {shlex.quote(str(folder))}" for folder in read_only]
    binds += [f"--bind {shlex.quote(str(folder))} {shlex.quote(str(folder))}" for folder in writable]
    header = "".join(f"# {line}\n" for line in comment)
    write_script(path, f"#!/bin/sh\n{header}exec bwrap --die-with-parent {system} --dev /dev --proc /proc "
                       f"--tmpfs /tmp \\\n  {' '.join(binds)} --chdir \"$PWD\" {command}\n")


def exec_script(path, comment, *command):
    """Writes a /bin/sh script that runs command with the script's arguments."""
    line = " ".join(shlex.quote(str(part)) for part in command)
    write_script(path, f"#!/bin/sh\n# {comment}\nexec {line} \"$@\"\n")
