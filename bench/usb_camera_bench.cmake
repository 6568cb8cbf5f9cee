# The USB camera driver against a bare decode and encode; needs the test fixtures.
if(TARGET korvane_test_support)
  add_executable(usb_camera_bench usb_camera_bench.cpp)
  find_package(OpenCV REQUIRED COMPONENTS imgcodecs videoio)
  target_include_directories(usb_camera_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(usb_camera_bench PRIVATE
    FAKE_V4L2_TOOLS="${PROJECT_SOURCE_DIR}/tests/tools/fake_v4l2")
  target_link_libraries(usb_camera_bench PRIVATE korvane_cameras korvane_test_support
    opencv_imgcodecs opencv_videoio)
  korvane_warnings(usb_camera_bench)
endif()
