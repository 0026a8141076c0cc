"""How every tool here starts Wine: find wine64 and its server, make the
environment, make a prefix once under a lock, and start a program.

Used by tools/wine-run (the host's prefix, a lingering server),
tools/guest/guest-wine (the guest's prefix with winebus settings), and the
scripts around them. Kept to cheap imports: wine-run starts once per
Windows test.
"""

import fcntl
import os
import signal
import sys

# shutil, pathlib and tempfile are loaded where a prefix is made: wine-run's
# every start need not pay for them.

WINE_NAMES = ("/usr/lib/wine/wine64", "wine64", "wine")
SERVER_NAMES = ("/usr/lib/wine/wineserver64", "wineserver64", "wineserver")
# Wine's err lines only.
DEFAULT_DEBUG = "-all,err+all"
# No Mono or Gecko install prompts, no desktop menu entries.
DLL_OVERRIDES = "mscoree,mshtml,winemenubuilder.exe=d"


def _executable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_tool(*candidates):
    """The first candidate that is an executable path or a program on PATH."""
    for candidate in candidates:
        if _executable(candidate):
            return candidate
        if "/" not in candidate:
            for folder in os.environ.get("PATH", os.defpath).split(os.pathsep):
                path = os.path.join(folder or ".", candidate)
                if _executable(path):
                    return path
    return None


class Wine:
    """wine64 and wineserver, found; None where either is missing."""

    def __init__(self, wine, server):
        self.wine = wine
        self.server = server

    @classmethod
    def find(cls, wine_names=WINE_NAMES, server_names=SERVER_NAMES):
        return cls(find_tool(*wine_names), find_tool(*server_names))


def cache_home():
    """The user's cache folder, as XDG has it."""
    return os.environ.get("XDG_CACHE_HOME") or f"{os.environ.get('HOME') or '/tmp'}/.cache"


def environment(prefix=None, keep_debug=False, base=None):
    """Wine's environment: 64-bit, quiet, headless. keep_debug leaves a
    WINEDEBUG the caller set."""
    env = dict(os.environ if base is None else base)
    if prefix is not None:
        env["WINEPREFIX"] = str(prefix)
    env["WINEARCH"] = "win64"
    if not (keep_debug and env.get("WINEDEBUG")):
        env["WINEDEBUG"] = DEFAULT_DEBUG
    env["WINEDLLOVERRIDES"] = DLL_OVERRIDES
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def no_randomisation(probe=True):
    """The command prefix that runs Wine with address-space randomisation
    off: with it on, about one start in 3,300 fails before the program runs
    ("failed to map the shared user data", c0000018). With probe, empty
    where setarch is missing or may not do that here."""
    command = ["setarch", os.uname().machine, "-R"]
    if probe and (find_tool("setarch") is None or run([*command, "true"], 10, os.environ) != 0):
        return []
    return command


class TimedOut(Exception):
    pass


class _Deadline:
    """Raises TimedOut in the blocking call it surrounds once seconds have
    passed (SIGALRM; this process's main thread only)."""

    def __init__(self, seconds):
        self.seconds = int(seconds)

    def __enter__(self):
        def expired(signum, frame):
            raise TimedOut()

        self.previous = signal.signal(signal.SIGALRM, expired)
        signal.alarm(max(self.seconds, 1))

    def __exit__(self, *exception):
        signal.alarm(0)
        signal.signal(signal.SIGALRM, self.previous)


class LockTimeout(Exception):
    pass


class Locked:
    """Holds an exclusive flock on path, waiting at most seconds. The file
    descriptor is close-on-exec, so nothing started under the lock keeps it
    (a lingering server would hold it for good)."""

    def __init__(self, path, seconds):
        self.path = path
        self.seconds = seconds

    def __enter__(self):
        try:
            self.fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as error:
            raise LockTimeout(self.path) from error
        try:
            with _Deadline(self.seconds):
                fcntl.flock(self.fd, fcntl.LOCK_EX)
        except TimedOut:
            os.close(self.fd)
            raise LockTimeout(self.path) from None
        return self

    def __exit__(self, *exception):
        os.close(self.fd)


def run(argv, seconds, env, output=None):
    """Runs argv with /dev/null as input and its output to the file object
    output (or /dev/null), bounded by seconds, in a process group of its
    own: what it leaves running (a server, Wine's services) holds no
    caller's pipe. On time-out the group is killed and the status is 124,
    as timeout(1) has it; 127 when argv cannot start. posix_spawn rather
    than subprocess: wine-run's every start pays for what it imports."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    if output is None:
        actions += [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_DUP2, 1, 2)]
    else:
        output.flush()
        actions += [(os.POSIX_SPAWN_DUP2, output.fileno(), 1), (os.POSIX_SPAWN_DUP2, output.fileno(), 2)]
    try:
        pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions, setpgroup=0)
    except OSError:
        return 127
    try:
        with _Deadline(seconds):
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    except TimedOut:
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(pid, sig)
                with _Deadline(5):
                    os.waitpid(pid, 0)
                break
            except (ProcessLookupError, TimedOut):
                pass
        return 124


def is_made(prefix):
    """A prefix that was booted once has its system registry."""
    return os.path.isfile(os.path.join(prefix, "system.reg"))


def make_prefix(wine, prefix, settings=(), deletions=(), checks=(), norandom=(), keep_debug=False,
                log=None):
    """Makes the prefix once, in a folder beside it that is renamed into
    place only when whole: `wineboot -i` (a prefix never booted enumerates
    no HID devices), then the registry settings (key, name, DWORD value)
    and deletions (key, name), then waits for the server to end and checks
    that system.reg has a line starting with each of checks. The caller
    holds the lock. Returns True when made; Wine's output goes to the file
    object log, or is dropped."""
    import shutil
    import tempfile
    from pathlib import Path

    prefix = Path(prefix)
    try:
        work = Path(tempfile.mkdtemp(prefix=".wine-prefix.", dir=prefix.parent))
    except OSError:
        return False
    made = work / "prefix"
    env = environment(made, keep_debug)
    steps = [(300, [*norandom, wine.wine, "wineboot", "-i"])]
    steps += [(60, [wine.wine, "reg", "add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f"])
              for key, name, value in settings]
    steps += [(60, [wine.wine, "reg", "delete", key, "/v", name, "/f"]) for key, name in deletions]
    steps += [(120, [wine.server, "-w"])]
    try:
        if any(run(argv, seconds, env, log) != 0 for seconds, argv in steps) or not is_made(made):
            return False
        lines = (made / "system.reg").read_text(errors="replace").splitlines()
        if not all(any(line.startswith(check) for line in lines) for check in checks):
            return False
        # What a run cut short left there.
        if prefix.is_symlink() or prefix.is_file():
            prefix.unlink()
        elif prefix.exists():
            shutil.rmtree(prefix, ignore_errors=True)
        made.rename(prefix)
        return True
    except OSError:
        return False
    finally:
        shutil.rmtree(work, ignore_errors=True)


def keep_server(wine, prefix, linger, norandom=()):
    """Makes sure a server for the prefix runs, lingering linger seconds
    after its last client, with Wine's services: `wineserver -p` exits at
    once with status 2 when one already runs; a new one gets its services
    here, while nothing but /dev/null can be inherited."""
    env = environment(prefix)
    if run([wine.server, f"-p{linger}"], 10, env) == 0:
        run([*norandom, wine.wine, "wineboot"], 60, env)


def exec_bounded(argv, seconds, env, kill_after=5):
    """Replaces this process with argv under timeout(1): the program's own
    status, or 124 when it ran past seconds; 127 when it cannot start."""
    exec_program(["timeout", "-k", str(kill_after), str(seconds), *argv], env)


def exec_program(argv, env):
    """Replaces this process with argv; 127, as a shell has it, when it
    cannot start."""
    try:
        os.execvpe(argv[0], argv, env)
    except OSError as error:
        print(f"{argv[0]}: {error.strerror}", file=sys.stderr)
        os._exit(127)
