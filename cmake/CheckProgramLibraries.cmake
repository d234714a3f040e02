# Run as a test: cmake -DPROGRAM=<program> -P CheckProgramLibraries.cmake
#
# The program starts with the C library alone (tamsu_static_runtime in
# StaticRuntime.cmake): the dynamic loader lists what it would map at start,
# and anything beyond libc, libm, the loader and the kernel's vDSO fails.
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 ${PROGRAM}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR listing STREQUAL "")
  message(FATAL_ERROR "the loader could not list ${PROGRAM}'s libraries (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(extra "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^([^ ]+).*" "\\1" name "${line}")
  get_filename_component(name "${name}" NAME)
  if(NOT name MATCHES "^(linux-vdso\\.so\\.1|libc\\.so\\.6|libm\\.so\\.6|ld-linux-x86-64\\.so\\.2)$")
    list(APPEND extra "${line}")
  endif()
endforeach()
if(extra)
  string(REPLACE ";" "\n  " extra "${extra}")
  message(FATAL_ERROR "${PROGRAM} loads more than the C library at start:\n  ${extra}")
endif()
