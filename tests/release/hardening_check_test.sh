#!/usr/bin/env bash
# The release's hardening check (cmake/check_hardening.cmake) fails on a
# native built without the protections, naming each one, and passes on
# one built with them; then on the release's own natives when RELEASE is
# given. The fixtures are a small library with one JNI-named function, as
# the check reads exported functions' entries: a local buffer (stack
# protector) and a fortifiable snprintf into it.
#   hardening_check_test.sh CHECK WORK [RELEASE]
set -euo pipefail
check=$1 work=$2 release=${3:-}
rm -rf "$work"
mkdir -p "$work"
cat >"$work/fixture.c" <<'C'
#include <stdio.h>
#include <string.h>
int Java_Fixture_format(int n, const char *s) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%d %s", n, s);
    return (int)strlen(buffer);
}
C
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# expect NAME pass|fail FORMAT LIBRARY OBJDUMP [message that must be named]...
expect() {
  local name=$1 outcome=$2 format=$3 library=$4 objdump=$5; shift 5
  local log=$work/$name.log status=0
  cmake -DFORMAT="$format" -DLIBRARY="$library" -DOBJDUMP="$objdump" -P "$check" >"$log" 2>&1 || status=$?
  if [ "$outcome" = pass ] && [ $status -ne 0 ]; then
    fail "$name: the check failed on a hardened native"; cat "$log" >&2
  elif [ "$outcome" = fail ] && [ $status -eq 0 ]; then
    fail "$name: the check passed on a native without protections"; cat "$log" >&2
  fi
  local message
  for message in "$@"; do
    grep -qF -- "$message" "$log" || { fail "$name: the check does not say \"$message\""; cat "$log" >&2; }
  done
  echo "$name: $outcome as expected"
}

hardened=(-O2 -fstack-protector-strong -D_FORTIFY_SOURCE=2 -fcf-protection=full -Wl,-z,relro,-z,now,-z,noexecstack)
plain=(-O2 -fno-stack-protector -U_FORTIFY_SOURCE -fcf-protection=none -Wl,-z,norelro,-z,lazy,-z,execstack)
cc -shared -fPIC "${hardened[@]}" "$work/fixture.c" -o "$work/hardened.so"
cc -shared -fPIC "${plain[@]}" "$work/fixture.c" -o "$work/plain.so" 2>/dev/null
# RELRO without BIND_NOW is not full RELRO.
cc -shared -fPIC "${hardened[@]}" -Wl,-z,lazy "$work/fixture.c" -o "$work/lazy.so"
expect elf_hardened pass elf "$work/hardened.so" objdump "full RELRO" "stack protector" "fortified calls" "landing pads"
expect elf_plain fail elf "$work/plain.so" objdump "no GNU_RELRO" "executable stack" "__stack_chk_fail" \
  "no fortified libc call" "without a landing pad"
expect elf_lazy fail elf "$work/lazy.so" objdump "RELRO without BIND_NOW"

if command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
  # A DLL with a linker time stamp, none of ASLR's and NX's marks, another
  # system DLL imported and no stack guard.
  cat >"$work/dll.c" <<'C'
#include <windows.h>
__declspec(dllexport) LONG Java_Fixture_key(void) {
    HKEY key;
    return RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key);
}
C
  x86_64-w64-mingw32-gcc-posix -shared -O2 "$work/dll.c" -o "$work/plain.dll" -ladvapi32 \
    -Wl,--insert-timestamp,--disable-high-entropy-va,--disable-nxcompat,--disable-dynamicbase
  expect pe_plain fail pe "$work/plain.dll" x86_64-w64-mingw32-objdump "no HIGH_ENTROPY_VA" "no DYNAMIC_BASE" \
    "no NX_COMPAT" "a time stamp" "imports ADVAPI32.dll" "no stack protector guard"
else
  echo "no mingw-w64: the DLL fixture is left out"
fi

if [ -n "$release" ]; then
  expect release_so pass elf "$release/libQuendrax.so" objdump "landing pads (-fcf-protection=full)"
  if command -v x86_64-w64-mingw32-objdump >/dev/null; then
    expect release_dll pass pe "$release/Quendrax.dll" x86_64-w64-mingw32-objdump "stack protector" "time stamp 0"
  fi
fi
[ $failures -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
