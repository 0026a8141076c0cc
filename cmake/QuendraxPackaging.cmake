# cmake --install: Debian's layout for a JNI library. The library goes where
# Debian's OpenJDK looks by default (lib/<multiarch>/jni is on its
# java.library.path), the jar to share/java, the Javadoc and README to
# share/doc/quendrax, the udev rule to lib/udev/rules.d. CPack makes a
# Debian package of the same layout.
# The multiarch name from the compiler itself: CMake leaves
# CMAKE_LIBRARY_ARCHITECTURE empty for a compiler run inside another root.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
  OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT multiarch)
  set(multiarch ${CMAKE_LIBRARY_ARCHITECTURE})
endif()
if(NOT multiarch)
  message(FATAL_ERROR "Neither ${CMAKE_CXX_COMPILER} -print-multiarch nor CMake names this system's multiarch folder")
endif()
set(QUENDRAX_MULTIARCH ${multiarch} CACHE INTERNAL "The multiarch name of lib/<multiarch>/jni")
set(QUENDRAX_INSTALL_JNIDIR lib/${QUENDRAX_MULTIARCH}/jni)

install(TARGETS Quendrax LIBRARY DESTINATION ${QUENDRAX_INSTALL_JNIDIR})
# Debian's Java convention: the versioned jar and an unversioned link to it.
get_target_property(jar quendrax JAR_FILE)
install(FILES ${jar} DESTINATION share/java RENAME quendrax-${PROJECT_VERSION}.jar)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK quendrax-${PROJECT_VERSION}.jar ${CMAKE_BINARY_DIR}/packaging/quendrax.jar SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quendrax.jar DESTINATION share/java)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QUENDRAX_INSTALL_DOCDIR})

# The reader's USB IDs for the udev rule, in hexadecimal as lsusb shows them.
set(QUENDRAX_UDEV_VENDOR 1209 CACHE STRING "USB vendor ID of the reader in the udev rule (4 hex digits)")
set(QUENDRAX_UDEV_PRODUCT 0001 CACHE STRING "USB product ID of the reader in the udev rule (4 hex digits)")
foreach(id QUENDRAX_UDEV_VENDOR QUENDRAX_UDEV_PRODUCT)
  if(NOT ${id} MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "${id} must be 4 lower-case hexadecimal digits, as udev compares them: ${${id}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/70-quendrax.rules.in ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules DESTINATION lib/udev/rules.d)

# A pom for installing the jar into a Maven repository (tools/build-release
# puts it beside the jar).
configure_file(${PROJECT_SOURCE_DIR}/packaging/quendrax.pom.in ${CMAKE_BINARY_DIR}/quendrax-${PROJECT_VERSION}.pom @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quendrax)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JNI library for USB HID magnetic-stripe card readers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "JNI library for USB HID magnetic-stripe card readers
 libQuendrax.so and quendrax.jar: a Java class of 33 static natives that
 finds a USB HID card reader by its IDs, polls it, queues swiped cards and
 hands their tracks and parsed track-1 fields to Java. With a udev rule for
 the reader's hidraw node.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quendrax developers <quendrax@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The library links the C++ runtime statically and needs glibc 2.31 at most
# (checked by tools/build-release).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.31)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jre-headless | java8-runtime-headless")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
