# Installs the build tree into a private prefix, builds the consumer program and every installed
# header on its own against the installed package, and runs the program. Arguments: BUILD_DIR,
# SOURCE_DIR, WORK_DIR, CXX_FLAGS (the build's own, so that a sanitizer build's consumer carries the
# same runtime).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env HOME=${WORK_DIR} ${WORK_DIR}/build/consumer)

file(REAL_PATH ${prefix}/bin/korvane-sensor expected_program)
string(JOIN "\n" expected
  "version 2.0.0"
  "model tovi-1"
  "default enabled 0"
  "preset has lidar 1"
  "statuses 0"
  "sensor program ${expected_program}"
  "camera head 1280x720 PublishMode.BOTH rate 15"
  "streams front rgb"
  "streams head left_rgb right_rgb depth"
  "rgb camera SensorStatus.UNINITIALIZED"
  "usb /dev/video4 best 1280x720 {\"MJPG\":[[1920,1080,5.0],[1280,720,30.0]]}"
  "lidar lidar /dev/ttyUSB0 topic lidar"
  "image 6x4 jpeg 7"
  "config enabled lidar /dev/ttyUSB1 rate 5.0"
  "reply {\"alive\":true}"
  "sample robot/scan hello"
  "")
if(NOT run_out STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${run_out}\nexpected:\n${expected}")
endif()
# Nothing the consumer does warns or fails (the preset's port search logs at debug level when asked),
# but loading the sensor drivers says once which optional parts this machine or build lacks.
string(REGEX REPLACE "[^\n]*warning[^\n]*(ZED SDK|WebRTC stack) not available[^\n]*" "" problems
       "${run_err}")
string(FIND "${problems}" "warning" warned)
string(FIND "${problems}" "rror" failed)
if(NOT warned EQUAL -1 OR NOT failed EQUAL -1)
  message(FATAL_ERROR "the library reported problems:\n${run_err}")
endif()
