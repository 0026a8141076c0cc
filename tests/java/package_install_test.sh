#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root (dpkg -x), checks its
# layout and loads the library from there, the way Debian's OpenJDK finds
# it: from lib/<multiarch>/jni on java.library.path, not from the jar.
#   package_install_test.sh DEB JAVA PROBE_CLASSES VERSION MULTIARCH
set -euo pipefail
deb=$1 java=$2 probe=$3 version=$4 multiarch=$5
root=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "package_install_test: $*" >&2; exit 1; }

# Not `dpkg-deb --info | grep -q`: under pipefail, grep leaving early can
# fail the pipeline with dpkg-deb's SIGPIPE.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
dpkg -x "$deb" "$root"
jni=$root/usr/lib/$multiarch/jni
for file in "$jni/libQuendrax.so" "$root/usr/share/java/quendrax-$version.jar" "$root/usr/share/java/quendrax-api-$version.jar" \
    "$root/usr/share/doc/quendrax/README.md" "$root/usr/share/doc/quendrax/api/index.html" \
    "$root/usr/lib/udev/rules.d/70-quendrax.rules"; do
  [ -f "$file" ] || fail "missing ${file#"$root"}"
done
for jar in quendrax quendrax-api; do
  [ "$(readlink "$root/usr/share/java/$jar.jar")" = "$jar-$version.jar" ] ||
    fail "usr/share/java/$jar.jar is not a link to $jar-$version.jar"
done
rules=$root/usr/lib/udev/rules.d/70-quendrax.rules
grep -q 'GROUP="plugdev"' "$rules" && grep -q 'TAG+="uaccess"' "$rules" || fail "the udev rule lacks plugdev or uaccess"
# uaccess takes effect only in a rule read before 73-seat-late.rules.
[[ "$(basename "$rules")" < "73-seat-late.rules" ]] || fail "$(basename "$rules") sorts after 73-seat-late.rules"

out=$(cd "$root" && "$java" -Djava.library.path="$jni" -Djava.io.tmpdir="$root/tmp-unused" \
  -cp "$root/usr/share/java/quendrax.jar:$probe" LoadProbe)
echo "$out"
grep -qx "loaded $jni/libQuendrax.so" <<<"$out" || fail "the library was not loaded from $jni"
[ ! -e "$root/tmp-unused" ] || fail "the jar extracted its copy although the installed library was there"
echo "package_install_test: $(basename "$deb") unpacked and loaded"
