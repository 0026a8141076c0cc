# Cross-compiling for Linux on 64-bit ARM (aarch64) with Debian's cross
# compiler (g++-aarch64-linux-gnu and libc6-dev-arm64-cross, whose target
# files live under /usr/aarch64-linux-gnu). tools/build-release-aarch64
# runs Debian 11's inside its cached root and gives that compiler as
# -DCMAKE_CXX_COMPILER; by default the one on PATH is used. Programs built
# here run on arm64 only (in the arm64 QEMU guest of tools/guest/).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QUENDRAX_CROSS_TRIPLE aarch64-linux-gnu)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${QUENDRAX_CROSS_TRIPLE}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUENDRAX_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
