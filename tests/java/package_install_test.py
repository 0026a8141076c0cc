#!/usr/bin/env python3
"""The two Debian packages: their layout (dpkg -x into a scratch folder),
then installed with dpkg into a writable layer over a Debian 11 root with
Debian 11's OpenJDK 11 (tools/debian11-jre-root), where Java loads the
library with no options: Debian's JDK has /usr/lib/<multiarch>/jni on its
java.library.path, and the packaged quendrax.jar carries no natives of
its own to fall back on.

    package_install_test.py JNI_DEB JAVA_DEB JAVAC VERSION MULTIARCH

Exits 77 (skipped) when the Debian 11 root cannot be had or entered here.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent.parent
# The reader's node goes to the group quendrax alone: every open handle on a
# hidraw node sees every swipe, so neither plugdev nor the seat (uaccess).
RULE_LINE = 'SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001.*", GROUP="quendrax", MODE="0660"'

PROBE = """\
import java.nio.file.Files;
import java.nio.file.Paths;

public class Probe {
    public static void main(String[] args) throws Exception {
        System.out.println("tracks " + Quendrax.getTracksToRead());
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            int at = line.indexOf('/');
            if (at >= 0 && line.endsWith("/libQuendrax.so")) {
                System.out.println("loaded " + line.substring(at));
                return;
            }
        }
        System.out.println("loaded nowhere");
    }
}
"""

# Run by sh inside the Debian 11 root, which has no Python.
IN_DEBIAN_11 = r"""
  ! getent group quendrax || { echo "the root has a group quendrax before the install"; exit 1; }
  # The overlay cannot copy up a file whose group (shadow) this user
  # namespace does not map, which groupadd writes: gshadow is made anew as
  # root's, the same lines and mode.
  cp /etc/gshadow /tmp/gshadow && rm /etc/gshadow && install -m 640 /tmp/gshadow /etc/gshadow
  dpkg -i /debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; exit 1; }
  dpkg-query -W -f "\${Package} \${Version} \${Status}\n" libquendrax-jni libquendrax-java
  # Debian 11 here has no systemd-sysusers: the postinst made the group, and
  # configuring again leaves the one group.
  command -v systemd-sysusers >/dev/null && echo "systemd-sysusers present"
  /var/lib/dpkg/info/libquendrax-jni:*.postinst configure >/tmp/postinst.log 2>&1 || { cat /tmp/postinst.log; exit 1; }
  echo "groups quendrax: $(grep -c "^quendrax:" /etc/group)"
  getent group quendrax | sed "s/^quendrax:x:\([0-9]*\):.*/group quendrax gid \1/"
  grep "^VERSION=" /etc/os-release
  java -cp /usr/share/java/quendrax.jar:/probe Probe
  java -jar /usr/share/java/quendrax-api.jar version"""


def fail(message):
    print(f"package_install_test: {message}", file=sys.stderr)
    sys.exit(1)


def skip(reason):
    print(f"SKIPPED: package_install_test: {reason}")
    sys.exit(77)


def output(command, **options):
    return chomp(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, **options).stdout)


def field(deb, name):
    return output(["dpkg-deb", "-f", deb, name])


def uncommented(path):
    """The file's lines but its comments, as the shell's $(grep -v '^#') gives them."""
    return chomp("\n".join(line for line in path.read_text().splitlines() if not line.startswith("#")))


def chomp(text):
    """The text as $(...) gives it: without its trailing newlines."""
    return text.rstrip("\n")


def readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def check_layout(jni_deb, java_deb, version, multiarch, scratch):
    u = scratch / "unpacked"
    for deb in (jni_deb, java_deb):
        if field(deb, "Version") != version:
            fail(f"{deb} is not version {version}")
        subprocess.run(["dpkg", "-x", deb, u], check=True)
    if field(java_deb, "Architecture") != "all":
        fail("libquendrax-java is not architecture all")
    jni = f"usr/lib/{multiarch}/jni"
    for file in (f"{jni}/libQuendrax.so", "usr/lib/udev/rules.d/70-quendrax.rules",
                 "usr/share/doc/libquendrax-jni/copyright", "usr/share/doc/libquendrax-java/copyright",
                 "usr/share/doc/libquendrax-java/changelog.gz", "usr/share/doc/libquendrax-java/api/index.html"):
        if not (u / file).is_file():
            fail(f"missing /{file}")
    for jar in ("quendrax", "quendrax-api", "quendrax-testkit"):
        if readlink(u / f"usr/share/java/{jar}.jar") != f"{jar}-{version}.jar":
            fail(f"usr/share/java/{jar}.jar is not a link to {jar}-{version}.jar")
        for v in (version, "debian"):
            folder = u / f"usr/share/maven-repo/io/github/quendrax/{jar}/{v}"
            if not (folder / f"{jar}-{v}.pom").is_file():
                fail(f"no pom {jar}-{v}.pom in /usr/share/maven-repo")
            if (folder / f"{jar}-{v}.jar").resolve() != (u / f"usr/share/java/{jar}-{version}.jar").resolve():
                fail(f"/usr/share/maven-repo's {jar}-{v}.jar is not a link to /usr/share/java/{jar}-{version}.jar")
    # No natives in the architecture-independent package, and no DLL anywhere.
    with zipfile.ZipFile(u / f"usr/share/java/quendrax-{version}.jar") as jar:
        if any(re.search(r"\.(so|dll)$", name) for name in jar.namelist()):
            fail("the packaged quendrax.jar carries natives")
        try:
            listed = jar.read("quendrax/natives.sha256").decode()
        except KeyError:
            fail("the packaged quendrax.jar lists no natives")
    if any(path.name.lower().endswith(".dll") for path in u.rglob("*")):
        fail("a DLL in a Debian package")
    # The loader takes a library from the system's JNI folder only when its
    # SHA-256 is one the jar lists: the packaged library is that file, as the
    # package's strip left it.
    digest = hashlib.sha256((u / jni / "libQuendrax.so").read_bytes()).hexdigest()
    if not any(line.startswith(f"{digest} ") for line in listed.splitlines()):
        fail(f"the packaged libQuendrax.so ({digest}) is none the jar lists:\n{listed.rstrip()}")
    if "License: Apache-2.0" not in (u / "usr/share/doc/libquendrax-jni/copyright").read_text().splitlines():
        fail("the copyright file names no Apache-2.0")
    rules = u / "usr/lib/udev/rules.d/70-quendrax.rules"
    if uncommented(rules) != RULE_LINE:
        fail(f"the udev rule is not\n{RULE_LINE}\nbut\n{chomp(rules.read_text())}")
    if re.search(r"plugdev|uaccess", rules.read_text()):
        fail("the udev rule still names plugdev or uaccess")
    sysusers = u / "usr/lib/sysusers.d/quendrax.conf"
    if uncommented(sysusers) != "g quendrax - -":
        fail("/usr/lib/sysusers.d/quendrax.conf does not make the group quendrax")
    subprocess.run(["dpkg-deb", "-e", jni_deb, scratch / "control"], check=True)
    if not os.access(scratch / "control/postinst", os.X_OK):
        fail("libquendrax-jni has no postinst to make the group without systemd-sysusers")
    # Where systemd-sysusers runs (this machine, if it has it), the file makes a system group.
    if shutil.which("systemd-sysusers"):
        etc = scratch / "sysroot/etc"
        etc.mkdir(parents=True)
        (etc / "passwd").write_text("root:x:0:0::/root:/bin/sh\n")
        (etc / "group").write_text("root:x:0:\n")
        made = subprocess.run(["systemd-sysusers", f"--root={scratch}/sysroot", sysusers],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if made.returncode != 0:
            fail(f"systemd-sysusers refused {sysusers}")
        groups = (etc / "group").read_text()
        gid = re.search(r"^quendrax:x:([0-9]*):", groups, re.MULTILINE)
        if gid is None or not gid.group(1) or int(gid.group(1)) >= 1000:
            fail(f"systemd-sysusers made no system group quendrax: {chomp(groups)}")
    return u, jni


def install_in_debian_11(jni_deb, java_deb, javac, version, u, jni, scratch):
    """Installed into Debian 11: dpkg checks the dependencies (glibc 2.31)
    and runs as it would on a till; the cached root stays untouched under a
    temporary overlay."""
    libc = re.search(r".*libc6 \(>= ([0-9.]*)\)", field(jni_deb, "Depends"))
    if libc is None or not libc.group(1):
        fail("libquendrax-jni depends on no libc6 version")
    libc = libc.group(1)
    if subprocess.run(["dpkg", "--compare-versions", libc, "gt", "2.31"]).returncode == 0:
        skip(f"this library needs glibc {libc} (built by this machine's compiler), Debian 11 has 2.31:"
             " the release's (tools/build-release; tools/run-tests tests it) is the one for Debian 11")
    made = subprocess.run([TOP / "tools/debian11-jre-root"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    if made.returncode != 0:
        skip(f"no Debian 11 root with Java: {chomp(made.stderr)}")
    root = chomp(made.stdout)
    debs, probe = scratch / "debs", scratch / "probe"
    debs.mkdir()
    probe.mkdir()
    shutil.copy(jni_deb, debs)
    shutil.copy(java_deb, debs)
    (probe / "Probe.java").write_text(PROBE)
    compiled = subprocess.run([javac, "--release", "11", "-cp", u / f"usr/share/java/quendrax-{version}.jar",
                               "-d", probe, probe / "Probe.java"])
    if compiled.returncode != 0:
        fail(f"javac Probe.java: status {compiled.returncode}")
    sandbox = ["bwrap", "--unshare-user", "--uid", "0", "--gid", "0", "--die-with-parent", "--overlay-src", root,
               "--tmp-overlay", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
               "--ro-bind", debs, "/debs", "--ro-bind", probe, "/probe",
               "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin",
               "--unsetenv", "JAVA_HOME", "--unsetenv", "JAVA_TOOL_OPTIONS", "--unsetenv", "CLASSPATH"]
    try:
        tried = subprocess.run([*sandbox, "true"], stderr=subprocess.PIPE, text=True)
        why = chomp(tried.stderr) if tried.returncode != 0 else None
    except OSError as error:
        why = str(error)
    if why is not None:
        skip(f"cannot lay a writable overlay over the Debian 11 root here: {why}")
    ran = subprocess.run([*sandbox, "sh", "-c", IN_DEBIAN_11], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    out = chomp(ran.stdout)
    if ran.returncode != 0:
        fail(f"in Debian 11:\n{out}")
    print(out)
    said = out.splitlines()
    for package in ("libquendrax-jni", "libquendrax-java"):
        if f"{package} {version} install ok installed" not in said:
            fail(f"dpkg did not install {package}")
    if not any(line.startswith('VERSION="11 (bullseye)"') for line in said):
        fail("not a Debian 11 root")
    if "systemd-sysusers present" in said:
        fail("the Debian 11 root has systemd-sysusers: the postinst's own way is not tested")
    if "groups quendrax: 1" not in said:
        fail("not one group quendrax after installing and configuring again")
    gids = [line[len("group quendrax gid "):] for line in said if re.fullmatch(r"group quendrax gid [0-9]*", line)]
    gid = gids[0] if gids else ""
    if not gid or int(gid) >= 1000:
        fail(f"the postinst made no system group quendrax (gid '{gid}')")
    if "tracks 7" not in said:
        fail("the library's natives did not answer")
    if f"loaded /{jni}/libQuendrax.so" not in said:
        fail(f"the library was not loaded from /{jni}")
    if f"library {version} from /{jni}/libQuendrax.so" not in said:
        fail("java -jar quendrax-api.jar version did not report the installed library")


def main(argv):
    if len(argv) != 6:
        print("usage: package_install_test.py JNI_DEB JAVA_DEB JAVAC VERSION MULTIARCH", file=sys.stderr)
        sys.exit(2)
    jni_deb, java_deb, javac, version, multiarch = argv[1:]
    with tempfile.TemporaryDirectory(prefix="quendrax-package.") as scratch_name:
        scratch = Path(scratch_name)
        u, jni = check_layout(jni_deb, java_deb, version, multiarch, scratch)
        install_in_debian_11(jni_deb, java_deb, javac, version, u, jni, scratch)
    print(f"package_install_test: both packages installed into Debian 11 and the library loaded from /{jni}"
          " with no options")


if __name__ == "__main__":
    main(sys.argv)
