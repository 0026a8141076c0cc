# Sets QUENDRAX_EMULATOR_AVAILABLE when the reader emulator can be built
# here (Linux with libfuse3 found through pkg-config). Used by the
# emulator's folder and by the tests that run through it.
set(QUENDRAX_EMULATOR_AVAILABLE OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
    if(FUSE3_FOUND)
      set(QUENDRAX_EMULATOR_AVAILABLE ON)
    endif()
  endif()
endif()
