#!/usr/bin/env bash
# The packages as a Debian build server makes them from the source package
# alone: dpkg-buildpackage -b on a staged copy of this source with no
# prebuilt tree (debian/rules compiles it), then the same files, modes and
# links as the packages made from a prebuilt tree, the jar listing the
# packaged library's SHA-256, and lintian clean. First, the source
# package of a copy of a git checkout leaves out an untracked file.
#   package_from_source_test.sh BUILD JNI_DEB JAVA_DEB
# BUILD: a configured tree of this source (its version, maintainer, URL);
# the two .debs: the packages of a prebuilt tree to compare with.
set -euo pipefail
export LC_ALL=C
[ $# -eq 3 ] || { echo "usage: $0 BUILD JNI_DEB JAVA_DEB" >&2; exit 2; }
build=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }

command -v dpkg-buildpackage >/dev/null || skip "no dpkg-buildpackage"
command -v lintian >/dev/null || skip "no lintian"
unmet=$(dpkg-checkbuilddeps "$top/packaging/debian/control" 2>&1) || skip "build dependencies missing: ${unmet#*: }"

# dh builds in parallel only when told.
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-from-source.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The source package of a git checkout holds what git tracks, never a
# developer's untracked files: a copy of the tracked files as a checkout of
# its own, with a stray file beside them.
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  mkdir "$scratch/checkout"
  (cd "$top" && git ls-files -z | tar -c --null --ignore-failed-read -T - -f - 2>/dev/null) |
    tar -x -C "$scratch/checkout" -f -
  git -C "$scratch/checkout" init -q && git -C "$scratch/checkout" add -A
  echo "a developer's own notes" >"$scratch/checkout/stray-notes.txt"
  packaged=$("$scratch/checkout/packaging/build-debian" "$build" "$scratch/source-package") ||
    fail "the source package of a copy of the tree failed"
  listed=$(tar -tJf "$(grep '\.tar\.xz$' <<<"$packaged")")
  grep -qx 'quendrax-[^/]*/CMakeLists\.txt' <<<"$listed" || fail "the source package holds no CMakeLists.txt"
  ! grep -q '/stray-notes\.txt$' <<<"$listed" || fail "the source package holds an untracked file"
fi

made=$("$top/packaging/build-debian" --from-source "$build" "$scratch/debs") || fail "the build from source failed"
jni_deb=$(grep '/libquendrax-jni_.*\.deb$' <<<"$made")
java_deb=$(grep '/libquendrax-java_.*_all\.deb$' <<<"$made")

# Mode, owner, path and link target of every member (sizes and contents
# differ: another compiler, unsigned jars).
members() { dpkg-deb -c "$1" | awk '{ $3 = $4 = $5 = ""; print }' | sed 's/  */ /g'; }
for pair in "$2 $jni_deb" "$3 $java_deb"; do
  read -r prebuilt built <<<"$pair"
  diff -u <(members "$prebuilt") <(members "$built") >"$scratch/members.diff" ||
    fail "$(basename "$built") from source holds other files than $(basename "$prebuilt"):"$'\n'"$(cat "$scratch/members.diff")"
done

# The loader trusts the system's library only when the jar lists its
# SHA-256: the library dh_strip left must be the one the jar was made with.
dpkg-deb -x "$jni_deb" "$scratch/root"
dpkg-deb -x "$java_deb" "$scratch/root"
library=$(find "$scratch/root/usr/lib" -name libQuendrax.so)
jar=$(find "$scratch/root/usr/share/java" -name 'quendrax-[0-9]*.jar')
digest=$(sha256sum "$library" | cut -d' ' -f1)
listed=$(unzip -p "$jar" quendrax/natives.sha256) || fail "the packaged quendrax.jar lists no natives"
grep -q "^$digest " <<<"$listed" || fail "the packaged libQuendrax.so ($digest) is none the jar lists:"$'\n'"$listed"

"$top/packaging/lint-debian" "$jni_deb" "$java_deb"
echo "from source: $(basename "$jni_deb") and $(basename "$java_deb"), as the prebuilt ones, lintian clean"
