# WebRTC streaming figures with headless Chromium viewers (root: private network namespace).
if(KORVANE_WITH_WEBRTC)
  add_executable(rtc_bench rtc_bench.cpp)
  target_link_libraries(rtc_bench PRIVATE korvane_cameras)
  target_compile_definitions(rtc_bench PRIVATE KORVANE_VIEWER_DIR="${PROJECT_SOURCE_DIR}/tests/tools/viewer")
  korvane_warnings(rtc_bench)
endif()
