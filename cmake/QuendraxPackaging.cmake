# cmake --install: Debian's layout for a JNI library. The library goes where
# Debian's OpenJDK looks by default (lib/<multiarch>/jni is on its
# java.library.path; the loader looks there on other JDKs), the jars to
# share/java, the Javadoc, README and LICENSE to share/doc/quendrax, the
# udev rule to lib/udev/rules.d. The Debian packages (below) are made of
# the same files.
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
# Debian's Java convention: the versioned jars and unversioned links to them.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
foreach(target quendrax quendrax-api quendrax-testkit)
  get_target_property(jar ${target} JAR_FILE)
  install(FILES ${jar} DESTINATION share/java RENAME ${target}-${PROJECT_VERSION}.jar)
  file(CREATE_LINK ${target}-${PROJECT_VERSION}.jar ${CMAKE_BINARY_DIR}/packaging/${target}.jar SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${target}.jar DESTINATION share/java)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QUENDRAX_INSTALL_DOCDIR})

# The reader's USB IDs for the udev rule, in hexadecimal as lsusb shows them.
set(QUENDRAX_UDEV_VENDOR 1209 CACHE STRING "USB vendor ID of the reader in the udev rule (4 hex digits)")
set(QUENDRAX_UDEV_PRODUCT 0001 CACHE STRING "USB product ID of the reader in the udev rule (4 hex digits)")
foreach(id QUENDRAX_UDEV_VENDOR QUENDRAX_UDEV_PRODUCT)
  if(NOT ${id} MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
    message(FATAL_ERROR "${id} must be 4 lower-case hexadecimal digits, as udev compares them: ${${id}}")
  endif()
endforeach()
# The HID device's name spells them in upper case (0003:VVVV:PPPP.NNNN).
string(TOUPPER ${QUENDRAX_UDEV_VENDOR} QUENDRAX_UDEV_HID_VENDOR)
string(TOUPPER ${QUENDRAX_UDEV_PRODUCT} QUENDRAX_UDEV_HID_PRODUCT)
configure_file(${PROJECT_SOURCE_DIR}/packaging/70-quendrax.rules.in ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules DESTINATION lib/udev/rules.d)
# The group the rule gives the node to, for systemd-sysusers.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libquendrax-jni.quendrax.sysusers DESTINATION lib/sysusers.d
  RENAME quendrax.conf)

# The Debian source package and the two binary packages, into packages/
# (packaging/build-debian: dpkg-buildpackage on packaging/debian/ as the
# source's debian/, packaging this build's files): quendrax_VERSION.dsc
# and its .tar.xz, libquendrax-jni for this build's library and
# architecture (another architecture's is one more build-debian call with
# that library, as tools/build-release makes arm64's), and
# libquendrax-java (architecture all). Made anew each time: the source
# package is the whole source tree.
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH OUTPUT_VARIABLE deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT deb_arch)
  set(deb_arch amd64)
endif()
set(QUENDRAX_DEB_ARCH ${deb_arch} CACHE INTERNAL "The Debian architecture of this build's library")
set(packages ${CMAKE_BINARY_DIR}/packages)
add_custom_target(debian-packages
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${packages}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/build-debian ${CMAKE_BINARY_DIR} ${packages}
  COMMENT "Debian packages: the source package quendrax, libquendrax-java and libquendrax-jni (${QUENDRAX_DEB_ARCH})"
  VERBATIM)
add_dependencies(debian-packages Quendrax quendrax quendrax-api quendrax-testkit javadoc maven-repository)
