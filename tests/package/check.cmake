# Installs the built library into a scratch prefix, then configures, builds
# and runs a small consumer that finds it with find_package(Kestrix).
include(${CMAKE_CURRENT_LIST_DIR}/install_prefix.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "900150983cd24fb0d6963f7d28e17f72")
  message(FATAL_ERROR "the consumer failed: ${rc} ${out}")
endif()
message(STATUS "find_package(Kestrix) works: ${out}")
