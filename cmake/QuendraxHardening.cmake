# Hardening of everything compiled here, as Debian builds its packages
# (dpkg-buildflags' defaults of Debian 11: stack protector, fortified libc
# calls, format checks, RELRO) and more where the toolchain has it: every
# symbol bound at load, no executable stack, and the CPU's control-flow
# protection (CET on x86-64, PAC and BTI on arm64). A library's GNU
# property note ends up as the intersection of its objects' notes, so one
# built with a C++ runtime that was compiled without these flags is not
# marked: nothing here forces a mark (-z cet-report, -z force-bti) the
# runtime's code does not honour. The DLL: stack protector (its libssp
# linked in with the rest of the runtime), ASLR with high entropy and NX.
# tools/build-release checks the results in the released files.
# Off for the sanitizer and fuzzing builds, whose runtimes replace the
# fortified calls.
option(QUENDRAX_HARDENING "Compile and link with the hardening flags" ON)
set(QUENDRAX_HARDENED OFF)
if(NOT QUENDRAX_HARDENING OR NOT QUENDRAX_SANITIZER STREQUAL "" OR QUENDRAX_FUZZ)
  return()
endif()

set(QUENDRAX_HARDENED ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(-fstack-protector-strong)
if(WIN32)
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
  return()
endif()
# _FORTIFY_SOURCE needs the optimizer (glibc warns without it, and -Werror
# fails the build).
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection=full)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
