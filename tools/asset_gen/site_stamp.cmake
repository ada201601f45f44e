# cmake -DSITE=<folder> -DSTAMP=<file> -P site_stamp.cmake
# Writes STAMP with one line per file of SITE (path, size, modification time), touching it
# only when that listing changed: a build then regenerates a table exactly when the folder
# did, and a file that vanishes mid-build is not a missing dependency.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SITE} ${SITE}/*)
list(SORT files)
set(listing "")
foreach(file IN LISTS files)
  file(SIZE "${SITE}/${file}" size)
  file(TIMESTAMP "${SITE}/${file}" modified "%Y-%m-%dT%H:%M:%S" UTC)
  string(APPEND listing "${file} ${size} ${modified}\n")
endforeach()
set(previous "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} previous)
endif()
if(NOT listing STREQUAL previous)
  file(WRITE ${STAMP} "${listing}")
endif()
