# The camera framework's figures; the test camera is built with the tests.
if(TARGET korvane_test_camera)
  add_executable(camera_bench camera_bench.cpp)
  find_package(OpenCV REQUIRED COMPONENTS imgcodecs)
  target_link_libraries(camera_bench PRIVATE korvane_test_camera korvane_test_support opencv_imgcodecs
    benchmark::benchmark)
  korvane_warnings(camera_bench)
endif()
