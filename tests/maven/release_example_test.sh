#!/usr/bin/env bash
# The release alone, as a Java team's CI machine meets it: the release
# folder at /opt/quendrax in a Debian 12 root with Debian's OpenJDK 17,
# Maven, its plugins and JUnit 5, fuse3 and bubblewrap, and no C or C++
# compiler (tools/debian12-maven-root, under a temporary overlay). There
# the shipped examples/maven-till is built offline with the command its
# README gives, from an empty local repository, under the release's own
# run-with-reader and reader-emulator; its JUnit 5 test must pass. The
# emulator must also start in Debian 11 (tools/debian11-jre-root), whose
# glibc is the oldest the release supports.
#   release_example_test.sh RELEASE_DIR
# Exits 77 (skipped) when a root cannot be had or entered, or FUSE is
# missing here.
set -euo pipefail
release=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "release_example_test: $*" >&2; exit 1; }
skip() { echo "SKIPPED: release_example_test: $*"; exit 77; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-release-example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

case $(uname -m) in x86_64) arch=linux-x86-64 ;; aarch64) arch=linux-aarch64 ;; *) skip "no emulator for $(uname -m)" ;; esac
for f in run-with-reader linux-x86-64/reader-emulator linux-aarch64/reader-emulator README.md LICENSE \
    examples/maven-till/pom.xml examples/maven-till/README.md examples/gradle-till/build.gradle \
    maven/io/github/quendrax/quendrax-testkit/maven-metadata.xml; do
  [ -e "$release/$f" ] || fail "the release has no $f"
done

# The README's offline command, word for word.
command=$(sed -n 's/^ *\(\/opt\/quendrax\/run-with-reader -- mvn .*-s debian-settings.xml.* test\)$/\1/p' \
  "$release/examples/maven-till/README.md" | head -n 1)
[ -n "$command" ] || fail "examples/maven-till/README.md gives no offline command (/opt/quendrax/run-with-reader -- mvn -s debian-settings.xml ... test)"

[ -e /dev/fuse ] || skip "no /dev/fuse here"
root=$("$top/tools/debian12-maven-root" 2>"$scratch/root.log") || skip "no Debian 12 root with Maven: $(cat "$scratch/root.log")"
for compiler in cc gcc g++ c++ clang clang++; do
  [ ! -e "$root/usr/bin/$compiler" ] || fail "the Debian 12 root has a compiler: /usr/bin/$compiler"
done
sandbox=(bwrap --unshare-user --uid 0 --gid 0 --die-with-parent --overlay-src "$root" --tmp-overlay /
  --proc /proc --dev /dev --dev-bind /dev/fuse /dev/fuse --tmpfs /tmp --ro-bind "$release" /opt/quendrax
  --clearenv --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin --setenv HOME /root --setenv LANG C.UTF-8)
"${sandbox[@]}" true 2>"$scratch/bwrap.log" ||
  skip "cannot lay a writable overlay over the Debian 12 root here: $(cat "$scratch/bwrap.log")"

echo "release_example_test: in Debian 12 (no compiler), from an empty Maven repository: $command"
set +e
"${sandbox[@]}" bash -c '
  set -e
  [ ! -e /root/.m2 ]
  cp -r /opt/quendrax/examples/maven-till /root/maven-till
  cd /root/maven-till
  start=$(date +%s.%N)
  '"$command"'
  status=$?
  end=$(date +%s.%N)
  for artifact in quendrax quendrax-api quendrax-testkit; do
    [ -f /root/.m2/repository/io/github/quendrax/$artifact/1.0.0/_remote.repositories ] ||
      { echo "io.github.quendrax:$artifact was not resolved from /opt/quendrax/maven"; exit 1; }
  done
  awk -v s="$start" -v e="$end" "BEGIN { printf \"release_example_test: from an empty Maven repository to a green example test: %.1f s\\n\", e - s }"
' >"$scratch/mvn.log" 2>&1
status=$?
set -e
if grep -q "run-with-reader: SKIPPED" "$scratch/mvn.log"; then
  skip "the release's run-with-reader cannot run in the root here: $(grep -m1 -o 'SKIPPED: .*' "$scratch/mvn.log" | cut -c10-)"
fi
[ $status -eq 0 ] && grep -q "Tests run: 1, Failures: 0, Errors: 0, Skipped: 0" "$scratch/mvn.log" &&
  grep -q "BUILD SUCCESS" "$scratch/mvn.log" || { cat "$scratch/mvn.log"; fail "the example's test did not pass (status $status)"; }
grep -o "release_example_test:.*" "$scratch/mvn.log"

# The emulator starts under Debian 11's kernel interface and nothing else:
# a static program, run in the Debian 11 root.
if d11=$("$top/tools/debian11-jre-root" 2>/dev/null); then
  bwrap --unshare-user --die-with-parent --ro-bind "$d11" / --proc /proc --dev /dev --tmpfs /tmp \
    --ro-bind "$release/$arch/reader-emulator" /tmp/reader-emulator /tmp/reader-emulator --help >"$scratch/d11.log" 2>&1 ||
    { cat "$scratch/d11.log"; fail "the release's $arch/reader-emulator does not start in Debian 11"; }
  grep -q "^usage: reader-emulator" "$scratch/d11.log" || { cat "$scratch/d11.log"; fail "no usage from reader-emulator in Debian 11"; }
  echo "release_example_test: $arch/reader-emulator starts in Debian 11"
else
  echo "release_example_test: no Debian 11 root (tools/debian11-jre-root): the emulator's start there is not checked"
fi
