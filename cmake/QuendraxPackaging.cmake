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
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/quendrax.sysusers DESTINATION lib/sysusers.d RENAME quendrax.conf)

# The two Debian packages (packaging/debian/make-deb), into packages/:
# libquendrax-jni for this build's library and architecture (another
# architecture's is one more make-deb jni call, as tools/build-release
# makes them), and libquendrax-java (architecture all).
execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH OUTPUT_VARIABLE deb_arch
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT deb_arch)
  set(deb_arch amd64)
endif()
set(QUENDRAX_DEB_ARCH ${deb_arch} CACHE INTERNAL "The Debian architecture of this build's library")
set(packages ${CMAKE_BINARY_DIR}/packages)
set(make_deb ${PROJECT_SOURCE_DIR}/packaging/debian/make-deb)
get_target_property(library_jar quendrax JAR_FILE)
get_target_property(api_jar quendrax-api JAR_FILE)
get_target_property(testkit_jar quendrax-testkit JAR_FILE)
set(jni_deb ${packages}/libquendrax-jni_${PROJECT_VERSION}_${QUENDRAX_DEB_ARCH}.deb)
set(java_deb ${packages}/libquendrax-java_${PROJECT_VERSION}_all.deb)
add_custom_command(OUTPUT ${jni_deb}
  COMMAND ${make_deb} jni $<TARGET_FILE:Quendrax> ${QUENDRAX_DEB_ARCH} ${QUENDRAX_MULTIARCH}
    ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules ${PROJECT_VERSION} ${QUENDRAX_MAINTAINER} ${QUENDRAX_URL} ${packages}
  DEPENDS Quendrax ${make_deb} ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    ${PROJECT_SOURCE_DIR}/packaging/debian/quendrax.sysusers ${PROJECT_SOURCE_DIR}/packaging/debian/libquendrax-jni.postinst ${CMAKE_BINARY_DIR}/packaging/70-quendrax.rules
  COMMENT "Debian package libquendrax-jni (${QUENDRAX_DEB_ARCH})"
  VERBATIM)
add_custom_command(OUTPUT ${java_deb}
  COMMAND ${CMAKE_COMMAND} -E env QUENDRAX_GROUP=${QUENDRAX_GROUP}
    ${make_deb} java ${library_jar} ${api_jar} ${testkit_jar} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/java/javadoc/api
    ${Java_JAR_EXECUTABLE} ${PROJECT_VERSION} ${QUENDRAX_MAINTAINER} ${QUENDRAX_URL} ${packages}
  DEPENDS quendrax quendrax-api quendrax-testkit javadoc maven-repository ${make_deb}
    ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
  COMMENT "Debian package libquendrax-java"
  VERBATIM)
add_custom_target(debian-packages DEPENDS ${jni_deb} ${java_deb})
