# The stereo camera's figures on the simulated camera; the private bus is built with the tests.
if(TARGET korvane_test_support)
  add_executable(zed_bench zed_bench.cpp)
  find_package(OpenCV REQUIRED COMPONENTS imgcodecs imgproc)
  target_link_libraries(zed_bench PRIVATE korvane_cameras korvane_test_support opencv_imgcodecs
    opencv_imgproc benchmark::benchmark)
  korvane_warnings(zed_bench)
endif()
