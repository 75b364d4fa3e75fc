# Sets CPACK_DEBIAN_PACKAGE_DEPENDS from dpkg-shlibdeps over ${program} and
# ${probe}: the libraries the program links and those it opens on demand.
# It works in a folder of its own under ${scratch}.
foreach(file "${program}" "${probe}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is not built; build it before packaging")
  endif()
endforeach()
string(RANDOM LENGTH 12 tag)
set(work "${scratch}/shlibdeps-${tag}")
file(REMOVE_RECURSE "${work}")
# dpkg-shlibdeps looks for debian/control; it needs nothing from it here.
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O "-e${program}" "-e${probe}"
                WORKING_DIRECTORY "${work}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${work}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${err}")
endif()
if(NOT out MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps gave no dependencies: ${out}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
