# Checks Quendrax.dll with objdump -p: a PE32+ (x64) DLL whose export table
# holds exactly the names of NAMES, undecorated, and whose imports are
# Windows' own DLLs only (the C and C++ runtimes are linked in statically);
# and with windres: a version resource that carries VERSION.
# cmake -DOBJDUMP=... -DWINDRES=... -DDLL=... -DNAMES=... -DVERSION=... -P check_dll.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var OBJDUMP WINDRES DLL NAMES VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${DLL}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed: ${err}")
endif()

if(NOT dump MATCHES "file format pei-x86-64" OR NOT dump MATCHES "Magic[ \t]+020b")
  message(FATAL_ERROR "${DLL} is not a PE32+ x86-64 image")
endif()
if(NOT dump MATCHES "Characteristics [^\n]*\n([ \t]+[^\n]*\n)*[ \t]+DLL\n")
  message(FATAL_ERROR "${DLL} is not marked as a DLL")
endif()

# The names of the export table come after "[Ordinal/Name Pointer] Table",
# one per line as "[   n] name".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 tail)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]*\n)*)" table "${tail}")
# (Square brackets would upset CMake's list splitting: drop them first.)
string(REGEX REPLACE "[ \t]*\\[[ 0-9]+\\] ([^\n]*)\n" "\\1;" exported "${CMAKE_MATCH_1}")
list(FILTER exported EXCLUDE REGEX "^$")

file(STRINGS ${NAMES} expected)
list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "export table differs from ${NAMES}\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH exported count)

# Imports: every "DLL Name:" line.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(system_dlls kernel32.dll msvcrt.dll hid.dll setupapi.dll advapi32.dll user32.dll ntdll.dll ucrtbase.dll)
set(imported "")
foreach(line IN LISTS imports)
  string(SUBSTRING "${line}" 10 -1 dll)
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  list(APPEND imported ${dll})
  if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "${DLL} imports ${dll}, which is not part of Windows")
  endif()
endforeach()
if(NOT "kernel32.dll" IN_LIST imported)
  message(FATAL_ERROR "no import table found in ${DLL}")
endif()

# The version resource, decompiled to its .rc form.
execute_process(COMMAND ${WINDRES} -i ${DLL} -J coff -O rc
  OUTPUT_VARIABLE resources RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windres cannot read the resources of ${DLL}: ${err}")
endif()
string(REPLACE "." ", " numbers "${VERSION}")
foreach(line "FILEVERSION ${numbers}, 0" "PRODUCTVERSION ${numbers}, 0"
    "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
    "VALUE \"OriginalFilename\", \"Quendrax.dll\"")
  string(FIND "${resources}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the version resource of ${DLL} lacks '${line}':\n${resources}")
  endif()
endforeach()
message(STATUS "${count} exports as listed; imports: ${imported}; version ${VERSION}")
