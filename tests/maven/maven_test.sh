#!/usr/bin/env bash
# The shipped Maven example (examples/maven-till) built against a Maven
# repository folder (the release's or the build's), with Debian's Maven
# offline as its README says: an empty local repository, the plugins and
# JUnit 5 from /usr/share/maven-repo (its debian-settings.xml), Quendrax's
# three artifacts from the folder (a file: repository, checksums enforced).
# Its JUnit 5 test swipes a card on the emulated reader through the test
# kit; then, outside the runner with CI set, the same test must fail and
# say why rather than skip.
#   maven_test.sh REPOSITORY RUNNER EMULATOR
# Exits 77 (skipped) when Debian's Maven is missing or the runner cannot
# start the emulator here.
set -euo pipefail
repository=$1 runner=$2 emulator=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "maven_test: $*" >&2; exit 1; }
command -v mvn >/dev/null || { echo "SKIPPED: maven_test: no mvn (Debian's maven package, tools/install-deps)"; exit 77; }
[ -d /usr/share/maven-repo/org/apache/maven/plugins/maven-surefire-plugin/2.22.3 ] ||
  { echo "SKIPPED: maven_test: Debian's libsurefire-java is not installed (tools/install-deps)"; exit 77; }
[ -f "$repository/io/github/quendrax/quendrax-api/maven-metadata.xml" ] || fail "no Maven repository in $repository"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-maven.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -r "$here/../../examples/maven-till" "$scratch/till"
rm -rf "$scratch/till/target"
cd "$scratch/till"
mvn=(mvn -B -s debian-settings.xml -Dmaven.repo.local="$scratch/m2" -Daether.offline.protocols=file
  -Dquendrax.repository="file://$(cd "$repository" && pwd)" test)

start=$(date +%s.%N)
set +e
"$runner" --emulator "$emulator" -- "${mvn[@]}" >"$scratch/green.log" 2>&1
status=$?
set -e
end=$(date +%s.%N)
if [ $status -eq 77 ]; then
  echo "SKIPPED: maven_test: the emulator cannot run here: $(grep -m1 -o 'SKIPPED: .*' "$scratch/green.log" | cut -c10-)"
  exit 77
fi
grep -q "Tests run: 1, Failures: 0, Errors: 0, Skipped: 0" "$scratch/green.log" && [ $status -eq 0 ] ||
  { cat "$scratch/green.log"; fail "the till's test did not pass (status $status)"; }
for artifact in quendrax quendrax-api quendrax-testkit; do
  [ -f "$scratch/m2/io/github/quendrax/$artifact/1.0.0/_remote.repositories" ] ||
    fail "io.github.quendrax:$artifact was not resolved from the repository folder"
done
awk -v s="$start" -v e="$end" 'BEGIN { printf "maven_test: from an empty Maven repository to a green application test: %.1f s\n", e - s }'

# Outside the runner on a CI machine: a failure that says why, not a skip.
set +e
env -u QUENDRAX_EMULATOR_CONTROL CI=true "${mvn[@]}" >"$scratch/ci.log" 2>&1
status=$?
set -e
[ $status -ne 0 ] && grep -q "BUILD FAILURE" "$scratch/ci.log" ||
  { cat "$scratch/ci.log"; fail "with CI set and no emulated reader, mvn test did not fail"; }
grep -q "The emulated card reader is required here (the environment variable CI is set)" "$scratch/ci.log" ||
  { cat "$scratch/ci.log"; fail "the failure does not give the reason"; }
echo "maven_test: with CI set and no emulated reader, mvn test fails and says why"
