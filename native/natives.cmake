# Reads native/natives.txt, the one list of the JNI library's natives.
# Included by the build (native/, tests/windows/) and by the export check
# (cmake -P), so each takes the names, classes and descriptors from here.

# quendrax_read_natives(FILE): sets, in the caller's scope, in the list's order,
#   natives_symbols      each native's JNI symbol (Java_<class>_<name>)
#   natives_classes      its Java class (binary name, / between packages)
#   natives_names        its method name
#   natives_descriptors  its JNI descriptor, with @ for its [ and % for its ;
#                        (CMake's lists split at ; and group from a lone [)
function(quendrax_read_natives file)
  file(READ ${file} text)
  string(REPLACE "[" "@" text "${text}")
  string(REPLACE ";" "%" text "${text}")
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  list(FILTER lines EXCLUDE REGEX "^#")
  set(symbols "")
  set(classes "")
  set(names "")
  set(descriptors "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([A-Za-z0-9/]+)[ \t]+([A-Za-z0-9]+)[ \t]+(\\([^ \t]*\\)[^ \t]+)[ \t]*$")
      # Names with _ or non-ASCII would need JNI's escapes in their symbols.
      message(FATAL_ERROR "${file}: not a line of class, name and descriptor: '${line}'")
    endif()
    string(REPLACE "/" "_" prefix "${CMAKE_MATCH_1}")
    list(APPEND symbols "Java_${prefix}_${CMAKE_MATCH_2}")
    list(APPEND classes "${CMAKE_MATCH_1}")
    list(APPEND names "${CMAKE_MATCH_2}")
    list(APPEND descriptors "${CMAKE_MATCH_3}")
  endforeach()
  set(natives_symbols ${symbols} PARENT_SCOPE)
  set(natives_classes ${classes} PARENT_SCOPE)
  set(natives_names ${names} PARENT_SCOPE)
  set(natives_descriptors ${descriptors} PARENT_SCOPE)
endfunction()

# quendrax_natives_of(CLASS OUT): the "name descriptor" pairs of CLASS's
# natives in the list read last, sorted.
function(quendrax_natives_of class out)
  set(pairs "")
  foreach(cls name descriptor IN ZIP_LISTS natives_classes natives_names natives_descriptors)
    if(cls STREQUAL class)
      list(APPEND pairs "${name} ${descriptor}")
    endif()
  endforeach()
  list(SORT pairs)
  set(${out} ${pairs} PARENT_SCOPE)
endfunction()

# quendrax_descriptor_text(VAR): VAR's descriptors as JNI writes them, for a message.
function(quendrax_descriptor_text var)
  string(REPLACE ";" ", " text "${${var}}")
  string(REPLACE "@" "[" text "${text}")
  string(REPLACE "%" ";" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
