# Tests that run in the QEMU guest of tools/guest/run-in-guest, on the
# kernel's own HID core, hidraw and uhid.
#
#   quendrax_guest_test(NAME <name> COMMAND <command> [args...]
#                       [TIMEOUT <seconds>] [WINE])
#
# adds a CTest test that runs the command as root in the guest, in the
# test's build folder. The guest's work folder (readable, and writable from
# the guest) is the source tree when the build tree lies inside it, else the
# build tree: the guest has a /tmp of its own, so a clone under /tmp shows
# in it only through the work folder. WINE starts the guest through
# guest-wine --command, so that the command can run Windows programs with
# `tools/guest/guest-wine --inside PROGRAM`. TIMEOUT (default 300 s) bounds
# the guest; CTest's own limit is a minute longer, so that the runner, not
# CTest, reports a time-out with the guest's console log.
#
# Every guest test is labelled `guest` (an arm64 guest's `guest-arm64`,
# tests/guest/CMakeLists.txt) and reports itself skipped (77) where
# the guest cannot run. Guests take the resource lock quendrax_guest, so two
# never run at once (each TCG guest keeps two cores busy), and count as
# two processors towards `ctest -j`: on a 2-core machine nothing else runs
# beside a guest, on a larger one the other tests go on.

# Cached, so that the functions below find them from any folder.
set(QUENDRAX_GUEST_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "tools/guest")
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${CMAKE_BINARY_DIR} NORMALIZE quendrax_guest_build_in_source)
if(quendrax_guest_build_in_source)
  set(QUENDRAX_GUEST_WORK ${CMAKE_SOURCE_DIR} CACHE INTERNAL "the guest's work folder")
else()
  set(QUENDRAX_GUEST_WORK ${CMAKE_BINARY_DIR} CACHE INTERNAL "the guest's work folder")
endif()

# The properties every guest test has; for a test that calls run-in-guest
# itself. An arm64 guest's test passes the label guest-arm64.
function(quendrax_guest_test_properties name timeout)
  set(label guest)
  if(ARGC GREATER 2)
    set(label ${ARGV2})
  endif()
  math(EXPR ctest_timeout "${timeout} + 60")
  set_tests_properties(${name} PROPERTIES
    LABELS ${label}
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK quendrax_guest
    PROCESSORS 2
    TIMEOUT ${ctest_timeout})
endfunction()

function(quendrax_guest_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WINE" "NAME;TIMEOUT" "COMMAND")
  if(NOT arg_NAME OR NOT arg_COMMAND OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quendrax_guest_test(NAME <name> COMMAND <command...> [TIMEOUT <s>] [WINE])")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(arg_WINE)
    set(runner ${QUENDRAX_GUEST_DIR}/guest-wine --command)
  else()
    set(runner ${QUENDRAX_GUEST_DIR}/run-in-guest)
  endif()
  add_test(NAME ${arg_NAME}
           COMMAND ${runner} --work ${QUENDRAX_GUEST_WORK} --timeout ${arg_TIMEOUT} -- ${arg_COMMAND})
  quendrax_guest_test_properties(${arg_NAME} ${arg_TIMEOUT})
endfunction()
