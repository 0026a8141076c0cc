#!/usr/bin/env bash
# The release builds to the same bytes from another clone: tools/build-release
# run again from a clone of this commit at another path, with another
# locale, time zone and umask and a build tree of its own, and every file
# of its release compared with RELEASE (tools/run-tests builds that one
# first). The first differences are shown by diffoscope where it is
# installed. Skipped (77) when RELEASE is signed: signatures differ from
# run to run.
#   reproducible_test.sh SOURCE RELEASE WORK
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: reproducible_test.sh SOURCE RELEASE WORK" >&2; exit 2; }
source=$1 release=$2 work=$3
[ -f "$release/SHA256SUMS" ] || { echo "no release in $release (run tools/build-release)" >&2; exit 1; }
if [ -e "$release/SHA256SUMS.asc" ] || unzip -l "$release/quendrax.jar" 'META-INF/*.SF' >/dev/null 2>&1; then
  echo "skipped: $release is signed" >&2
  exit 77
fi
rm -rf "$work"
other=$work/another/place
mkdir -p "$other"
if git -C "$source" rev-parse HEAD >/dev/null 2>&1; then
  git clone -q --no-local "$source" "$other/quendrax"
  git -C "$other/quendrax" checkout -q --detach "$(git -C "$source" rev-parse HEAD)"
  # Changes not yet committed go along, so a working tree compares with its own release.
  git -C "$source" diff HEAD --binary >"$work/changes.diff"
  if [ -s "$work/changes.diff" ]; then
    git -C "$other/quendrax" apply "$work/changes.diff"
    echo "with the working tree's uncommitted changes"
  fi
else
  # A tree without git: copied, without its build trees and releases.
  mkdir -p "$other/quendrax"
  tar -C "$source" --exclude='./build*' --exclude=./out -cf - . | tar -C "$other/quendrax" -xf -
fi
started=$(date +%s)
(
  umask 077
  export LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=Pacific/Kiritimati
  QUENDRAX_RELEASE_BUILD=$other/build "$other/quendrax/tools/build-release" "$other/out"
) >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; echo "the second build failed" >&2; exit 1; }
echo "second build: $(($(date +%s) - started)) s"

(cd "$release" && find . -type f | sort) >"$work/first.txt"
(cd "$other/out" && find . -type f | sort) >"$work/second.txt"
if ! cmp -s "$work/first.txt" "$work/second.txt"; then
  echo "the two releases hold different files:" >&2
  diff "$work/first.txt" "$work/second.txt" >&2 || true
  exit 1
fi
differ=()
while read -r file; do
  cmp -s "$release/$file" "$other/out/$file" || differ+=("${file#./}")
done <"$work/first.txt"
count=$(wc -l <"$work/first.txt")
if [ ${#differ[@]} -eq 0 ]; then
  echo "all $count files byte for byte the same"
  exit 0
fi
echo "${#differ[@]} of $count files differ: ${differ[*]}" >&2
if command -v diffoscope >/dev/null; then
  for file in "${differ[@]:0:3}"; do
    echo "--- diffoscope $file (first lines)" >&2
    diffoscope --no-progress --text - "$release/$file" "$other/out/$file" 2>&1 | head -40 >&2 || true
  done
fi
exit 1
