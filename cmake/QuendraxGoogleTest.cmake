# GoogleTest for every folder with C++ tests (tests/, fuzz/): included once
# from the top level, so that the GTest targets and gtest_discover_tests'
# settings are seen by all of them.
if(CMAKE_CROSSCOMPILING)
  # find_package(GTest) does not cross a toolchain's root path: build it here.
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "The cross build's tests need the GoogleTest sources in /usr/src/googletest "
                        "(Debian: googletest), or -DBUILD_TESTING=OFF for the library alone")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest 1.11+ defines the GTest:: names itself.
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  if(NOT TARGET GTest::gmock)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# quendrax_gtest(<name> <sources>...): a GoogleTest binary over the logic.
function(quendrax_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE quendrax_logic quendrax_golden_frames GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# The reader's golden frames and their loader (tests/support/golden_frames.*),
# for every C++ test and fuzzer that checks protocol bytes.
add_library(quendrax_golden_frames INTERFACE)
target_include_directories(quendrax_golden_frames INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(quendrax_golden_frames INTERFACE
  QUENDRAX_GOLDEN_FRAMES="${PROJECT_SOURCE_DIR}/tests/support/golden_frames.txt")
