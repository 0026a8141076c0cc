# Writes the list of natives the loader trusts outside its own copy: the
# SHA-256 of each native packed into quendrax.jar, in sha256sum's format,
# computed from the very files packed (after any signing), and, for a
# library that libquendrax-jni packs stripped (dh_strip's strip
# --remove-section=.comment --remove-section=.note --strip-unneeded), the
# stripped form's too where stripping changes it (a release library,
# stripped so when it was built, is packed unchanged).
#   cmake -DOUTPUT=file -DNATIVES="name=path|name=path..." [-DSTRIP=strip -DSTRIPPED=name] -P native_digests.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT OUTPUT OR NOT NATIVES)
  message(FATAL_ERROR "OUTPUT and NATIVES are needed")
endif()
string(REPLACE "|" ";" natives "${NATIVES}")
set(text "")
foreach(native IN LISTS natives)
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${native}")
  if(NOT matched)
    message(FATAL_ERROR "not name=path: ${native}")
  endif()
  set(name ${CMAKE_MATCH_1})
  set(path ${CMAKE_MATCH_2})
  file(SHA256 ${path} digest)
  string(APPEND text "${digest}  ${name}\n")
  if(STRIP AND name STREQUAL STRIPPED)
    set(copy ${OUTPUT}.stripped)
    file(COPY_FILE ${path} ${copy})
    execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded ${copy}
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded ${copy} failed")
    endif()
    file(SHA256 ${copy} stripped)
    file(REMOVE ${copy})
    if(NOT stripped STREQUAL digest)
      string(APPEND text "${stripped}  ${name} (stripped, as libquendrax-jni packs it)\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
