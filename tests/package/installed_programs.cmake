# Installs the build into a scratch prefix and runs the installed programs
# from there: they must find the installed library by themselves.
include(${CMAKE_CURRENT_LIST_DIR}/install_prefix.cmake)
set(ENV{LD_LIBRARY_PATH} "")
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")  # given as a,b
foreach(program IN LISTS PROGRAMS)
  if(program STREQUAL "kestrix")
    set(argument --version)
    set(expected "^kestrix [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  else()
    set(argument --help)
    set(expected "^usage: ${program} ")
  endif()
  execute_process(COMMAND ${WORK_DIR}/prefix/bin/${program} ${argument}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "the installed ${program} ${argument} failed: ${rc}\n${out}${err}")
  endif()
  message(STATUS "installed ${program} runs: ${out}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
