# JUnit 5 suites run by Debian's JUnit console launcher, for tests/java and
# tests/api.
#
#   quendrax_junit_test(<name> CLASS_PATH <jar>... SELECT <selector>...
#                       [JVM_OPTIONS <option>...]
#                       [IN jvm | reader | guest] [GUEST_TEST <test>]
#                       [READER_OPTIONS <option>...] [TIMEOUT <seconds>])
#
# runs the selected classes or methods in one JVM whose class path is the
# given jars, in one of three sandboxes:
#   jvm     (default) a plain JVM on this machine;
#   reader  beside an emulated reader (run-with-reader, its FUSE node as
#           /dev/hidraw0, READER_OPTIONS passed to it): labelled emulated,
#           skipped (77) where the emulator cannot run, TIMEOUT default 300;
#   guest   a group <name> of the guest test GUEST_TEST (a uhid reader in
#           the QEMU guest, tests/guest/guest_groups.cmake), the JVM
#           interpreting only: under QEMU's TCG a JVM died of SIGILL in a
#           C1-compiled method its JIT had just patched (once in about a
#           dozen runs); the tests do little in Java, and the launcher
#           starts as fast.
find_file(QUENDRAX_JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java NO_DEFAULT_PATH)
if(NOT QUENDRAX_JUNIT_CONSOLE)
  message(FATAL_ERROR "The Java tests need Debian's junit5 (junit-platform-console-standalone.jar); "
                      "or configure with -DQUENDRAX_JAVA_TESTS=OFF")
endif()

function(quendrax_junit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "IN;GUEST_TEST;TIMEOUT" "CLASS_PATH;SELECT;JVM_OPTIONS;READER_OPTIONS")
  if(NOT arg_CLASS_PATH OR NOT arg_SELECT OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quendrax_junit_test(${name}): CLASS_PATH and SELECT are needed; unknown: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_IN)
    set(arg_IN jvm)
  endif()
  set(jvm_options ${arg_JVM_OPTIONS})
  if(arg_IN STREQUAL "guest")
    list(APPEND jvm_options -Xint)
  endif()
  string(REPLACE ";" ":" class_path "${arg_CLASS_PATH}")
  set(junit ${Java_JAVA_EXECUTABLE} ${jvm_options} -jar ${QUENDRAX_JUNIT_CONSOLE}
    --disable-banner --details=tree --fail-if-no-tests --class-path ${class_path} ${arg_SELECT})

  if(arg_IN STREQUAL "jvm")
    add_test(NAME ${name} COMMAND ${junit})
    if(arg_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
    endif()
  elseif(arg_IN STREQUAL "reader")
    if(NOT arg_TIMEOUT)
      set(arg_TIMEOUT 300)
    endif()
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/tools/reader-emulator/run-with-reader --emulator $<TARGET_FILE:reader-emulator>
        ${arg_READER_OPTIONS} -- ${junit})
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${arg_TIMEOUT} LABELS emulated)
  elseif(arg_IN STREQUAL "guest")
    if(NOT arg_GUEST_TEST OR NOT COMMAND quendrax_uhid_group)
      message(FATAL_ERROR "quendrax_junit_test(${name} IN guest): needs GUEST_TEST and tests/guest/guest_groups.cmake")
    endif()
    quendrax_uhid_group(${arg_GUEST_TEST} ${name} ${arg_READER_OPTIONS} -- ${junit})
  else()
    message(FATAL_ERROR "quendrax_junit_test(${name}): IN must be jvm, reader or guest, not ${arg_IN}")
  endif()
endfunction()
