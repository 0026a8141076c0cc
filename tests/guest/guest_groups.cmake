# Guest tests made of groups: several commands run one after another in one
# QEMU guest by run-groups, since each boot costs some 4 s under TCG.
#
#   quendrax_guest_group(<test> <group> <command> [args...])
#       adds a group to the guest test <test> (generator expressions allowed)
#   quendrax_uhid_group(<test> <group> [emulator options...] -- <command> [args...])
#       the same, the command run under run-with-reader with a uhid reader
#   quendrax_guest_groups_test(<test> [TIMEOUT <s>])
#       the guest test that runs the groups added so far, in their order
#   quendrax_guest_groups_file(<test> <out_var>)
#       only the file of those groups, for a test that runs them itself
#
# Include it only where guest.cmake's quendrax_guest_test exists (the plain
# Linux build). guest.cmake is included again here: the runner's paths it
# sets are variables of the folder that includes it.
include(${PROJECT_SOURCE_DIR}/tools/guest/guest.cmake)

set(QUENDRAX_GUEST_GROUPS_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run-groups)

function(quendrax_guest_group test group)
  string(REPLACE ";" "\t" line "${group};${ARGN}")
  set_property(GLOBAL APPEND_STRING PROPERTY quendrax_guest_groups_${test} "${line}\n")
endfunction()

function(quendrax_uhid_group test group)
  quendrax_guest_group(${test} ${group}
    ${PROJECT_SOURCE_DIR}/tools/reader-emulator/run-with-reader --transport uhid
    --emulator $<TARGET_FILE:reader-emulator> ${ARGN})
endfunction()

# The groups added so far to <test>, as the file run-groups reads; its path
# in <out_var>.
function(quendrax_guest_groups_file test out_var)
  get_property(lines GLOBAL PROPERTY quendrax_guest_groups_${test})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${test}.groups)
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
  set(${out_var} ${file} PARENT_SCOPE)
endfunction()

function(quendrax_guest_groups_test test)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  get_property(lines GLOBAL PROPERTY quendrax_guest_groups_${test})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${test}.groups)
  file(GENERATE OUTPUT ${file} CONTENT "${lines}")
  quendrax_guest_test(NAME ${test} TIMEOUT ${arg_TIMEOUT}
    COMMAND ${QUENDRAX_GUEST_GROUPS_RUNNER} ${file})
endfunction()
