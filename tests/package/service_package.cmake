# The service as installed: `cmake --install` into a scratch prefix gives
# the sample configuration and a systemd unit that systemd accepts (checked
# with `systemd-analyze verify`, which needs no running systemd), and
# `cpack -G DEB` gives a .deb with the same layout under /usr whose kestrix
# runs from a scratch root.
include(${CMAKE_CURRENT_LIST_DIR}/install_prefix.cmake)
set(unit ${WORK_DIR}/prefix/lib/systemd/system/kestrix-serve.service)
foreach(file ${unit} ${WORK_DIR}/prefix/share/kestrix/kestrix-serve.example.toml)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ ${unit} text)
foreach(line "Type=notify" "ExecStart=${WORK_DIR}/prefix/bin/kestrix serve --config"
             "StateDirectory=kestrix" "ConfigurationDirectory=kestrix" "DynamicUser=yes"
             "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes")
  string(FIND "${text}" "\n${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the unit lacks ${line}:\n${text}")
  endif()
endforeach()
# systemd-analyze reports a line it cannot use on standard error and still
# exits 0: either fails the test.
execute_process(COMMAND systemd-analyze verify ${unit}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR err MATCHES "kestrix-serve.service")
  message(FATAL_ERROR "systemd-analyze verify: ${rc}\n${out}${err}")
endif()

execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake
  -B ${WORK_DIR}/deb RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB debs ${WORK_DIR}/deb/*.deb)
list(LENGTH debs count)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1)
  message(FATAL_ERROR "cpack -G DEB: ${rc}\n${out}${err}")
endif()
execute_process(COMMAND dpkg -x ${debs} ${WORK_DIR}/root RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg -x ${debs}: ${rc}")
endif()
foreach(file usr/share/kestrix/kestrix-serve.example.toml usr/lib/systemd/system/kestrix-serve.service)
  if(NOT EXISTS ${WORK_DIR}/root/${file})
    message(FATAL_ERROR "not in the package: ${file}")
  endif()
endforeach()
file(READ ${WORK_DIR}/root/usr/lib/systemd/system/kestrix-serve.service text)
if(NOT text MATCHES "\nExecStart=/usr/bin/kestrix serve ")
  message(FATAL_ERROR "the packaged unit does not run /usr/bin/kestrix:\n${text}")
endif()
set(ENV{LD_LIBRARY_PATH} "")
execute_process(COMMAND ${WORK_DIR}/root/usr/bin/kestrix --version
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^kestrix [0-9]+\\.[0-9]+\\.[0-9]+\n$")
  message(FATAL_ERROR "kestrix --version from the package: ${rc}\n${out}${err}")
endif()
message(STATUS "the package's kestrix runs: ${out}")
file(REMOVE_RECURSE ${WORK_DIR})
