# The lidar benchmark; its in-process run needs the scanner simulator, built with the tests.
add_executable(lidar_bench lidar_bench.cpp)
target_link_libraries(lidar_bench PRIVATE korvane_lidar benchmark::benchmark)
korvane_warnings(lidar_bench)
if(TARGET rplidar_sim)
  target_sources(lidar_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/platform/rplidar_driver/simulator_process.cpp)
  target_compile_definitions(lidar_bench PRIVATE RPLIDAR_SIM_PATH="$<TARGET_FILE:rplidar_sim>")
  add_dependencies(lidar_bench rplidar_sim)
endif()

# The driver's rotations from a damaged line; needs the simulated scanner, built with the tests.
if(TARGET rplidar_sim_scanner)
  add_executable(lidar_stream_bench lidar_stream_bench.cpp)
  target_link_libraries(lidar_stream_bench PRIVATE rplidar::driver rplidar_sim_scanner)
  korvane_warnings(lidar_stream_bench)
endif()
