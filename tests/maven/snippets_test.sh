#!/usr/bin/env bash
# The README's Maven and Gradle snippets are the examples' own lines: each
# non-blank line of the block after "**Maven.**" (```xml) is a line of
# examples/maven-till/pom.xml, and those after "**Gradle.**" (```groovy) of
# examples/gradle-till/build.gradle, in the same order (leading and
# trailing spaces aside). The two examples' Java sources are one till.
#   snippets_test.sh [TOP]
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
status=0

# The fenced block of LANG after the paragraph starting with MARK.
snippet() {  # MARK LANG
  awk -v mark="$1" -v fence='```'"$2" '
    index($0, mark) == 1 { seen = 1 }
    seen && !inside && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$top/README.md"
}

# Each line of SNIPPET found in FILE after the previous one.
in_order() {  # NAME SNIPPET FILE
  local name=$1 snippet=$2 file=$3
  [ -n "$(tr -d '[:space:]' <<<"$snippet")" ] || { echo "snippets_test: the README has no $name snippet" >&2; return 1; }
  awk -v name="$name" -v file="$file" '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    NR == FNR { if (trim($0) != "") want[++n] = trim($0); next }
    k < n && trim($0) == want[k + 1] { k++ }
    END {
      if (k < n) { printf "snippets_test: the README'"'"'s %s line \"%s\" is not in %s (in that order)\n", name, want[k + 1], file > "/dev/stderr"; exit 1 }
      printf "snippets_test: the README'"'"'s %d %s lines are %s'"'"'s\n", n, name, file
    }' <(printf '%s\n' "$snippet") "$file"
}

in_order Maven "$(snippet '**Maven.**' xml)" "$top/examples/maven-till/pom.xml" || status=1
in_order Gradle "$(snippet '**Gradle.**' groovy)" "$top/examples/gradle-till/build.gradle" || status=1
for f in src/main/java/example/till/Till.java src/test/java/example/till/TillTest.java; do
  cmp -s "$top/examples/maven-till/$f" "$top/examples/gradle-till/$f" ||
    { echo "snippets_test: the examples' $f differ" >&2; status=1; }
done
exit $status
