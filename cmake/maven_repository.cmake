# Writes one artifact into a Maven repository folder in the standard
# layout: GROUP/as/folders/ARTIFACT/VERSION/ARTIFACT-VERSION[-classifier].ext
# for the pom, the jar and its -sources and -javadoc jars, each with .md5,
# .sha1, .sha256 and .sha512, and ARTIFACT/maven-metadata.xml (with its own
# checksums) listing the versions present. A build can use the folder as
# a file: repository.
# cmake -DREPOSITORY=dir -DGROUP=io.github.quendrax -DARTIFACT=quendrax -DVERSION=1.0.0
#       -DPOM=... -DJAR=... -DSOURCES=... -DJAVADOC=... -P maven_repository.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var REPOSITORY GROUP ARTIFACT VERSION POM JAR SOURCES JAVADOC)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

function(with_checksums file)
  foreach(algorithm MD5 SHA1 SHA256 SHA512)
    file(${algorithm} ${file} sum)
    string(TOLOWER ${algorithm} extension)
    file(WRITE ${file}.${extension} "${sum}")
  endforeach()
endfunction()

string(REPLACE "." "/" group_path ${GROUP})
set(artifact_dir ${REPOSITORY}/${group_path}/${ARTIFACT})
set(version_dir ${artifact_dir}/${VERSION})
file(REMOVE_RECURSE ${version_dir})
file(MAKE_DIRECTORY ${version_dir})
set(base ${version_dir}/${ARTIFACT}-${VERSION})
foreach(pair "POM;.pom" "JAR;.jar" "SOURCES;-sources.jar" "JAVADOC;-javadoc.jar")
  list(GET pair 0 var)
  list(GET pair 1 suffix)
  file(COPY_FILE ${${var}} ${base}${suffix})
  with_checksums(${base}${suffix})
endforeach()

# The versions present, oldest first by Maven's order for plain numbers.
file(GLOB entries RELATIVE ${artifact_dir} ${artifact_dir}/*)
set(versions)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${artifact_dir}/${entry} AND EXISTS ${artifact_dir}/${entry}/${ARTIFACT}-${entry}.pom)
    list(APPEND versions ${entry})
  endif()
endforeach()
list(SORT versions COMPARE NATURAL)
list(GET versions -1 latest)
set(listed "")
foreach(version IN LISTS versions)
  string(APPEND listed "      <version>${version}</version>\n")
endforeach()
# SOURCE_DATE_EPOCH, when set, makes the stamp reproducible.
string(TIMESTAMP updated "%Y%m%d%H%M%S" UTC)
file(WRITE ${artifact_dir}/maven-metadata.xml
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>${GROUP}</groupId>
  <artifactId>${ARTIFACT}</artifactId>
  <versioning>
    <latest>${latest}</latest>
    <release>${latest}</release>
    <versions>
${listed}    </versions>
    <lastUpdated>${updated}</lastUpdated>
  </versioning>
</metadata>
")
with_checksums(${artifact_dir}/maven-metadata.xml)
