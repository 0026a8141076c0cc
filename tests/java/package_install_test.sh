#!/usr/bin/env bash
# The two Debian packages: their layout (dpkg -x into a scratch folder),
# then installed with dpkg into a writable layer over a Debian 11 root with
# Debian 11's OpenJDK 11 (tools/debian11-jre-root), where Java loads the
# library with no options: Debian's JDK has /usr/lib/<multiarch>/jni on its
# java.library.path, and the packaged quendrax.jar carries no natives of
# its own to fall back on.
#   package_install_test.sh JNI_DEB JAVA_DEB JAVAC VERSION MULTIARCH
# Exits 77 (skipped) when the Debian 11 root cannot be had or entered here.
set -euo pipefail
jni_deb=$1 java_deb=$2 javac=$3 version=$4 multiarch=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_install_test: $*" >&2; exit 1; }

# Not `dpkg-deb --info | grep -q`: under pipefail, grep leaving early can
# fail the pipeline with dpkg-deb's SIGPIPE.
for deb in "$jni_deb" "$java_deb"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
  dpkg -x "$deb" "$scratch/unpacked"
done
[ "$(dpkg-deb -f "$java_deb" Architecture)" = all ] || fail "libquendrax-java is not architecture all"
u=$scratch/unpacked
jni=usr/lib/$multiarch/jni
for file in "$jni/libQuendrax.so" usr/lib/udev/rules.d/70-quendrax.rules \
    usr/share/doc/libquendrax-jni/copyright usr/share/doc/libquendrax-java/copyright \
    usr/share/doc/libquendrax-java/changelog.gz usr/share/doc/libquendrax-java/api/index.html; do
  [ -f "$u/$file" ] || fail "missing /$file"
done
for jar in quendrax quendrax-api quendrax-testkit; do
  [ "$(readlink "$u/usr/share/java/$jar.jar")" = "$jar-$version.jar" ] ||
    fail "usr/share/java/$jar.jar is not a link to $jar-$version.jar"
  for v in "$version" debian; do
    dir=$u/usr/share/maven-repo/io/github/quendrax/$jar/$v
    [ -f "$dir/$jar-$v.pom" ] || fail "no pom $jar-$v.pom in /usr/share/maven-repo"
    [ "$(readlink -f "$dir/$jar-$v.jar")" = "$(readlink -f "$u/usr/share/java/$jar-$version.jar")" ] ||
      fail "/usr/share/maven-repo's $jar-$v.jar is not a link to /usr/share/java/$jar-$version.jar"
  done
done
# No natives in the architecture-independent package, and no DLL anywhere.
if "$(dirname "$javac")/jar" tf "$u/usr/share/java/quendrax-$version.jar" | grep -qE '\.(so|dll)$'; then
  fail "the packaged quendrax.jar carries natives"
fi
[ -z "$(find "$u" -iname '*.dll')" ] || fail "a DLL in a Debian package"
# The loader takes a library from the system's JNI folder only when its
# SHA-256 is one the jar lists: the packaged library is that file, as the
# package's strip left it.
digest=$(sha256sum "$u/$jni/libQuendrax.so" | cut -d' ' -f1)
listed=$(unzip -p "$u/usr/share/java/quendrax-$version.jar" quendrax/natives.sha256) || fail "the packaged quendrax.jar lists no natives"
grep -q "^$digest " <<<"$listed" || fail "the packaged libQuendrax.so ($digest) is none the jar lists:"$'\n'"$listed"
grep -q '^License: Apache-2.0$' "$u/usr/share/doc/libquendrax-jni/copyright" || fail "the copyright file names no Apache-2.0"
# The reader's node goes to the group quendrax alone: every open handle on a
# hidraw node sees every swipe, so neither plugdev nor the seat (uaccess).
rule_line='SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001.*", GROUP="quendrax", MODE="0660"'
rules=$u/usr/lib/udev/rules.d/70-quendrax.rules
[ "$(grep -v '^#' "$rules")" = "$rule_line" ] || fail "the udev rule is not"$'\n'"$rule_line"$'\n'"but"$'\n'"$(cat "$rules")"
! grep -qE 'plugdev|uaccess' "$rules" || fail "the udev rule still names plugdev or uaccess"
sysusers=$u/usr/lib/sysusers.d/quendrax.conf
[ "$(grep -v '^#' "$sysusers")" = "g quendrax - -" ] || fail "/usr/lib/sysusers.d/quendrax.conf does not make the group quendrax"
dpkg-deb -e "$jni_deb" "$scratch/control"
[ -x "$scratch/control/postinst" ] || fail "libquendrax-jni has no postinst to make the group without systemd-sysusers"
# Where systemd-sysusers runs (this machine, if it has it), the file makes a system group.
if command -v systemd-sysusers >/dev/null; then
  mkdir -p "$scratch/sysroot/etc"
  printf 'root:x:0:0::/root:/bin/sh\n' >"$scratch/sysroot/etc/passwd"
  printf 'root:x:0:\n' >"$scratch/sysroot/etc/group"
  systemd-sysusers --root="$scratch/sysroot" "$sysusers" >/dev/null 2>&1 || fail "systemd-sysusers refused $sysusers"
  gid=$(sed -n 's/^quendrax:x:\([0-9]*\):.*/\1/p' "$scratch/sysroot/etc/group")
  [ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "systemd-sysusers made no system group quendrax: $(cat "$scratch/sysroot/etc/group")"
fi

# Installed into Debian 11: dpkg checks the dependencies (glibc 2.31) and
# runs as it would on a till; the cached root stays untouched under a
# temporary overlay.
libc=$(dpkg-deb -f "$jni_deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
[ -n "$libc" ] || fail "libquendrax-jni depends on no libc6 version"
if dpkg --compare-versions "$libc" gt 2.31; then
  echo "SKIPPED: package_install_test: this library needs glibc $libc (built by this machine's compiler), Debian 11 has 2.31:" \
    "the release's (tools/build-release; tools/run-tests tests it) is the one for Debian 11"
  exit 77
fi
if ! root=$("$top/tools/debian11-jre-root" 2>"$scratch/root.log"); then
  echo "SKIPPED: package_install_test: no Debian 11 root with Java: $(cat "$scratch/root.log")"
  exit 77
fi
mkdir -p "$scratch/debs" "$scratch/probe"
cp "$jni_deb" "$java_deb" "$scratch/debs/"
cat >"$scratch/probe/Probe.java" <<'EOF'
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
EOF
"$javac" --release 11 -cp "$u/usr/share/java/quendrax-$version.jar" -d "$scratch/probe" "$scratch/probe/Probe.java"
sandbox=(bwrap --unshare-user --uid 0 --gid 0 --die-with-parent --overlay-src "$root" --tmp-overlay /
  --proc /proc --dev /dev --tmpfs /tmp --ro-bind "$scratch/debs" /debs --ro-bind "$scratch/probe" /probe
  --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --unsetenv JAVA_HOME --unsetenv JAVA_TOOL_OPTIONS --unsetenv CLASSPATH)
if ! "${sandbox[@]}" true 2>"$scratch/bwrap.log"; then
  echo "SKIPPED: package_install_test: cannot lay a writable overlay over the Debian 11 root here: $(cat "$scratch/bwrap.log")"
  exit 77
fi
out=$("${sandbox[@]}" sh -c '
  ! getent group quendrax || { echo "the root has a group quendrax before the install"; exit 1; }
  # The overlay cannot copy up a file whose group (shadow) this user
  # namespace does not map, which groupadd writes: gshadow is made anew as
  # root'"'"'s, the same lines and mode.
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
  java -jar /usr/share/java/quendrax-api.jar version' 2>&1) || fail "in Debian 11:"$'\n'"$out"
echo "$out"
for pkg in libquendrax-jni libquendrax-java; do
  grep -qx "$pkg $version install ok installed" <<<"$out" || fail "dpkg did not install $pkg"
done
grep -q '^VERSION="11 (bullseye)"' <<<"$out" || fail "not a Debian 11 root"
! grep -qx "systemd-sysusers present" <<<"$out" || fail "the Debian 11 root has systemd-sysusers: the postinst's own way is not tested"
grep -qx "groups quendrax: 1" <<<"$out" || fail "not one group quendrax after installing and configuring again"
gid=$(sed -n 's/^group quendrax gid \([0-9]*\)$/\1/p' <<<"$out")
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "the postinst made no system group quendrax (gid '$gid')"
grep -qx "tracks 7" <<<"$out" || fail "the library's natives did not answer"
grep -qx "loaded /$jni/libQuendrax.so" <<<"$out" || fail "the library was not loaded from /$jni"
grep -qx "library $version from /$jni/libQuendrax.so" <<<"$out" || fail "java -jar quendrax-api.jar version did not report the installed library"
echo "package_install_test: both packages installed into Debian 11 and the library loaded from /$jni with no options"
