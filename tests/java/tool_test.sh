#!/usr/bin/env bash
# java -jar quendrax-api.jar, as a technician at a till or a script runs it
# (quendrax.jar beside it), inside the runner's sandbox where the emulated
# reader swipes the sample cards: each command line's exit status and what
# it writes to standard output and standard error (never a stack trace);
# the versions; reading cards (printed masked, never whole) and the
# connection lost and back as the reader is unplugged and plugged in.
#   tool_test.sh API_JAR JAVA CARDS_FILE   (run under run-with-reader --script CARDS_FILE)
set -euo pipefail
api=$1 java=$2 cards=$3
fail() { echo "tool_test: $*" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quendrax-tool.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# run JAR ARGS...: the tool's status in $status, its streams in $out and $err.
run() {
  local jar=$1
  shift
  set +e
  "$java" -Djava.io.tmpdir="$scratch" -jar "$jar" "$@" >"$scratch/out" 2>"$scratch/err"
  status=$?
  set -e
  out=$(cat "$scratch/out") err=$(cat "$scratch/err")
  if grep -qE '^(Exception in thread|	at )' <<<"$err$out"; then fail "$* printed a stack trace: $err"; fi
}

# A jar of its own beside a quendrax.jar that carries no library, and one
# with no quendrax.jar beside it at all.
mkdir "$scratch/nolib" "$scratch/alone" "$scratch/unpacked"
jar_tool=$(dirname "$(readlink -f "$java")")/jar
(cd "$scratch/unpacked" && "$jar_tool" xf "$(dirname "$api")/quendrax.jar" && rm -rf linux-* win32-* &&
  "$jar_tool" cfm "$scratch/nolib/quendrax.jar" META-INF/MANIFEST.MF $(ls))
cp "$api" "$scratch/nolib/quendrax-api.jar"
cp "$api" "$scratch/alone/quendrax-api.jar"

# Each row: the jar (api, nolib, alone), the status, an extended regular
# expression that standard output must match ('-': must be empty), the
# same for standard error, then the command line.
usage='^usage: java -jar quendrax-api\.jar devices . diagnose IDS . read IDS'
while IFS='|' read -r jar want_status want_out want_err args; do
  [ -n "$jar" ] || continue
  case $jar in
    api) path=$api ;;
    *) path=$scratch/$jar/quendrax-api.jar ;;
  esac
  # shellcheck disable=SC2086 # the command line's words
  run "$path" $args
  what="[$jar] ${args:-(no arguments)}"
  [ "$status" -eq "$want_status" ] || fail "$what: status $status, not $want_status; out: $out; err: $err"
  for stream in out err; do
    want=want_$stream
    if [ "${!want}" = - ]; then
      [ -z "${!stream}" ] || fail "$what: standard $stream is not empty: ${!stream}"
    else
      grep -qE -- "${!want}" <<<"${!stream}" || fail "$what: standard $stream lacks /${!want}/: ${!stream}"
    fi
  done
done <<EOF
api|0|^usage: java -jar quendrax-api\.jar COMMAND|-|--help
api|0|^usage: java -jar quendrax-api\.jar COMMAND|-|-h
api|0|^  read IDS \[SECONDS\] |-|help
api|0|^usage: java -jar quendrax-api\.jar read IDS \[SECONDS\]$|-|help read
api|2|-|^quendrax: help: unknown command frob$|help frob
api|2|-|^quendrax: no command given$|
api|2|-|^quendrax: unknown command frob$|frob
api|2|-|$usage|frob
api|2|-|^quendrax: not a 16-bit USB ID: 0x10000$|read 0x10000 0x1209
api|2|-|^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): 12x9$|diagnose 0x0001 12x9
api|2|-|^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal; with a leading zero it reads as neither: 0x0001, or VVVV:PPPP as lsusb prints them\): 0001$|diagnose 0001 1209
api|2|-|^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): -1$|diagnose -1 0x1209
api|2|-|^quendrax: not an ID \(decimal or 0x-prefixed hexadecimal\): 0x$|diagnose 0x 0x1209
api|2|-|^quendrax: not a 16-bit USB ID: 65536$|diagnose 65536 0x1209
api|0|^Card reader with vendor ID 0x1209 and product ID 0x0001 |-|diagnose 1 4617
api|0|^Card reader with vendor ID 0x1209 and product ID 0x0001 |-|diagnose 0X1 0x1209
api|2|-|^quendrax: not USB IDs of the form VVVV:PPPP|read 1209:00001
api|2|-|^quendrax: read: wrong number of arguments$|read 1209:0001 5 extra
api|2|-|^quendrax: read: wrong number of arguments$|read 0x0001
api|2|-|^quendrax: not a number of seconds: 0$|read 1209:0001 0
api|2|-|^quendrax: diagnose: wrong number of arguments$|diagnose
api|2|-|^quendrax: devices: wrong number of arguments$|devices all
api|2|-|^quendrax: --version: wrong number of arguments$|--version 2
api|0|^/dev/hidraw0  IDs unknown: not in /sys/class/hidraw|-|devices
api|0|^- /dev/hidraw0: owner root, group root, mode rw-rw-rw-; root may read and write it\.$|-|diagnose 1209:0001
api|0|may be the reader: .read. tells\.$|-|diagnose 0x0001 0x1209
api|0|^quendrax-api\.jar [0-9]|.*|--version
api|1|-|^Card reader with vendor ID 0x1209 and product ID 0x0002 \(USB 1209:0002\):$|read 1209:0002 1
nolib|1|-|^quendrax: cannot load the native library: The Quendrax native library could not be loaded\. Tried:$|read 1209:0001 1
nolib|1|^quendrax\.jar [0-9]|^library: not loaded: |version
alone|1|-|^quendrax: cannot load the native library: quendrax\.jar is neither on the class path nor beside|read 1209:0001 1
alone|0|^  help \[COMMAND\] |-|--help
alone|0|may be the reader|-|diagnose 1209:0001
EOF

# devices and diagnose see the same node: the emulated reader's, which
# sysfs does not describe.
run "$api" devices
grep -qE '^    owner root, group root, mode rw-rw-rw-: root may open it$' <<<"$out" || fail "devices: no access line: $out"

run "$api" diagnose 0x0001 0x1209
diagnosis=$out
run "$api" diagnose 1209:0001
[ "$out" = "$diagnosis" ] || fail "diagnose 1209:0001 differs from diagnose 0x0001 0x1209"

# As a user without access (nobody; the FUSE node is root's, mounted
# without allow_other, so nobody cannot even read its mode): the advice,
# not question marks, from both commands.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  mkdir "$scratch/nobody"
  cp "$api" "$scratch/nobody/quendrax-api.jar"
  chmod 755 "$scratch" "$scratch/nobody" && chmod 644 "$scratch/nobody/quendrax-api.jar"
  for command in devices "diagnose 1209:0001"; do
    set +e
    # shellcheck disable=SC2086 # the command line's words
    as_nobody=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$java" -Djava.io.tmpdir=/tmp \
      -jar "$scratch/nobody/quendrax-api.jar" $command 2>&1)
    status=$?
    set -e
    echo "$as_nobody"
    ! grep -qE '(owner|group|mode) \?' <<<"$as_nobody" || fail "$command as nobody: question marks: $as_nobody"
    grep -q 'owner, group and mode cannot be read (permission denied)' <<<"$as_nobody" &&
      grep -q 'a FUSE file that another user mounted' <<<"$as_nobody" &&
      grep -q '`sudo usermod -aG quendrax [a-z]*`' <<<"$as_nobody" || fail "$command as nobody: no advice: $as_nobody"
    if [ "$command" = devices ]; then want=0; else want=1; fi
    [ $status -eq $want ] || fail "$command as nobody: status $status, not $want"
  done
  grep -q '^    SUBSYSTEM=="hidraw", KERNELS=="0003:1209:0001\.\*", GROUP="quendrax", MODE="0660"$' <<<"$as_nobody" ||
    fail "diagnose as nobody: no udev rule"
fi

run "$api" version
echo "$out"
version=$(sed -n 's/^quendrax-api.jar //p' <<<"$out")
[ -n "$version" ] || fail "no API version"
grep -qx "quendrax.jar $version" <<<"$out" || fail "no quendrax.jar version"
grep -qE "^library $version from /.*/libQuendrax.so$" <<<"$out" || fail "no library version"
# A build of its own, named by quendrax.library.path: loaded, and said to be one.
mkdir "$scratch/own"
cp "$(sed -n 's/^library [^ ]* from //p' <<<"$out")" "$scratch/own/libQuendrax.so"
head -c 4096 /dev/zero >>"$scratch/own/libQuendrax.so"  # other bytes than the release's, the same library
owned=$("$java" -Dquendrax.library.path="$scratch/own/libQuendrax.so" -jar "$api" version 2>/dev/null)
echo "$owned"
grep -qx "library $version from $scratch/own/libQuendrax.so (a build of its own, not one of this release's: chosen by quendrax.library.path)" \
  <<<"$owned" || fail "version did not say that the library is a build of its own"

# The sample cards, swiped as soon as the reader is polled.
run "$api" read 0x0001 0x1209 5
echo "$out"
[ "$status" -eq 0 ] || fail "read: status $status: $err"
grep -q '^Reading cards for 5 s; swipe a card\.$' <<<"$err" || fail "read: no word to swipe on standard error: $err"
expected=$(grep -c '^card ' "$cards")
[ "$(grep -c '^Card\[tracks .*, account \**[0-9]\{4\}\]$' <<<"$out")" -eq "$expected" ] || fail "not $expected cards read"
# Card numbers from the cards file never appear whole, on either stream.
for number in $(grep '^card ' "$cards" | sed 's/^card %B\([0-9]*\).*/\1/'); do
  ! grep -q "$number" <<<"$out$err" || fail "a card number was printed whole"
done

# Unplugged and plugged in while read runs: both said as they happen, in
# order with the card swiped after the return.
send() { "$QUENDRAX_EMULATOR" --send "$QUENDRAX_EMULATOR_CONTROL" "$@" >/dev/null; }
"$java" -Djava.io.tmpdir="$scratch" -jar "$api" read 1209:0001 8 >"$scratch/read-out" 2>"$scratch/read-err" &
reading=$!
for _ in $(seq 100); do grep -q '^Reading cards' "$scratch/read-err" && break; sleep 0.1; done
sleep 1
send unplug
for _ in $(seq 50); do grep -q '^connection lost' "$scratch/read-out" && break; sleep 0.1; done
send plug
for _ in $(seq 50); do grep -q '^connection back' "$scratch/read-out" && break; sleep 0.1; done
send 'card %B4111111111111111^DOE/JOHN^2812101123?|;4111111111111111=2812101123?|'
wait $reading || fail "read with an unplug: status $?: $(cat "$scratch/read-err")"
cat "$scratch/read-out"
[ "$(sed -E 's/^Card\[tracks [0-9]+\/[0-9]+\/0 bytes, account \*{12}1111\]$/card/' "$scratch/read-out")" = "connection lost: the reader is gone; looking for it by its IDs
connection back: the reader is there again
card" ] || fail "read did not tell the loss, the return and the card in order"
echo "tool_test: exit statuses and streams of each command line, devices and diagnose agreeing, version, read with a loss and a return as expected"
