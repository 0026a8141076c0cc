#!/usr/bin/env bash
# java -jar quendrax-api.jar, as a technician at a till runs it (quendrax.jar
# beside it), inside the runner's sandbox where the emulated reader swipes
# the sample cards: the device list, the diagnosis, the versions, reading
# cards (printed masked, never whole), and a wrong command line.
#   tool_test.sh API_JAR JAVA CARDS_FILE   (run under run-with-reader --script CARDS_FILE)
set -euo pipefail
api=$1 java=$2 cards=$3
fail() { echo "tool_test: $*" >&2; exit 1; }
tool() { "$java" -jar "$api" "$@"; }

devices=$(tool devices)
echo "$devices"
grep -qE '^/dev/hidraw0 ' <<<"$devices" && grep -qE 'may open it$' <<<"$devices" || fail "devices did not list the reader's node"

diagnosis=$(tool diagnose 0x0001 0x1209)
echo "$diagnosis"
grep -q '^Card reader with vendor ID 0x1209 and product ID 0x0001 (USB 1209:0001):' <<<"$diagnosis" || fail "no diagnosis"

# The IDs as lsusb prints them, vendor first: the same diagnosis.
[ "$(tool diagnose 1209:0001)" = "$diagnosis" ] || fail "diagnose 1209:0001 differs from diagnose 0x0001 0x1209"

versions=$(tool version)
echo "$versions"
version=$(sed -n 's/^quendrax-api.jar //p' <<<"$versions")
[ -n "$version" ] || fail "no API version"
grep -qx "quendrax.jar $version" <<<"$versions" || fail "no quendrax.jar version"
grep -qE "^library $version from /.*/libQuendrax.so$" <<<"$versions" || fail "no library version"
# A build of its own, named by quendrax.library.path: loaded, and said to be one.
own=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-own.XXXXXX")
trap 'rm -rf "$own"' EXIT
cp "$(sed -n 's/^library [^ ]* from //p' <<<"$versions")" "$own/libQuendrax.so"
head -c 4096 /dev/zero >>"$own/libQuendrax.so"  # other bytes than the release's, the same library
owned=$("$java" -Dquendrax.library.path="$own/libQuendrax.so" -jar "$api" version 2>/dev/null)
echo "$owned"
grep -qx "library $version from $own/libQuendrax.so (a build of its own, not one of this release's: chosen by quendrax.library.path)" \
  <<<"$owned" || fail "version did not say that the library is a build of its own"

read=$(tool read 0x0001 0x1209 5)
echo "$read"
expected=$(grep -c '^card ' "$cards")
[ "$(grep -c '^Card\[tracks .*, account \**[0-9]\{4\}\]$' <<<"$read")" -eq "$expected" ] || fail "not $expected cards read"
# Card numbers from the cards file never appear whole.
for number in $(grep '^card ' "$cards" | sed 's/^card %B\([0-9]*\).*/\1/'); do
  ! grep -q "$number" <<<"$read" || fail "a card number was printed whole"
done

set +e
wrong=$(tool read 0x10000 0x1209 2>&1)
status=$?
set -e
[ $status -eq 2 ] && grep -q "not a 16-bit USB ID: 0x10000" <<<"$wrong" && grep -q "^usage: java -jar quendrax-api.jar" <<<"$wrong" ||
  fail "a wrong ID gave status $status: $wrong"
set +e
wrong=$(tool read 1209:00001 2>&1)
status=$?
set -e
[ $status -eq 2 ] && grep -q "not USB IDs of the form VVVV:PPPP" <<<"$wrong" || fail "wrong IDs gave status $status: $wrong"
set +e
wrong=$(tool read 1209:0001 5 extra 2>&1)
status=$?
set -e
[ $status -eq 2 ] && grep -q "read: wrong number of arguments" <<<"$wrong" || fail "an extra argument gave status $status: $wrong"
echo "tool_test: devices, diagnose, version, read and a wrong command line as expected"
