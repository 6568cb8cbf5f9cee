# The korvane shared library: the orchestration sources of the package root together with the
# objects of every folder library (each built static, with PIC), so that one file carries the whole
# system and the sensor process program can be found relative to it. It is defined once every
# folder has declared its target: the folder libraries are added by their own CMakeLists files.

# Static libraries declared under `dir` and its subfolders.
function(korvane_static_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    korvane_static_libraries(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(korvane_define_shared_library)
  set(here ${PROJECT_SOURCE_DIR}/korvane)
  set(build_libdir ${PROJECT_BINARY_DIR}/korvane)
  add_library(korvane SHARED
    ${here}/child_process.cpp
    ${here}/child_reaper.cpp
    ${here}/launch_record.cpp
    ${here}/sensor_executable.cpp
    ${here}/sensor_factory.cpp
    ${here}/sensor_manager.cpp
    ${here}/sensor_process.cpp
    ${here}/signal_events.cpp)
  add_library(korvane::korvane ALIAS korvane)
  set_target_properties(korvane PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${build_libdir}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  set(bundled korvane_utils korvane_core korvane_config korvane_lidar korvane_cameras
              quilnet quilnet_serialization rplidar_driver sysutil zed_sdk)
  # A folder library that is not bundled would leave the shared library incomplete.
  korvane_static_libraries(${PROJECT_SOURCE_DIR}/korvane declared)
  korvane_static_libraries(${PROJECT_SOURCE_DIR}/platform declared_platform)
  foreach(target IN LISTS declared declared_platform)
    if(NOT target IN_LIST bundled AND NOT target MATCHES "_without_|^korvane_cli$")
      message(WARNING "korvane: folder library ${target} is not bundled into the shared library "
                      "(add it to the list in korvane/orchestration.cmake)")
    endif()
  endforeach()
  foreach(folder IN LISTS bundled)
    if(TARGET ${folder})
      target_sources(korvane PRIVATE $<TARGET_OBJECTS:${folder}>)
      # For their usage requirements; their objects are already inside.
      target_link_libraries(korvane PRIVATE ${folder})
      # In the build tree every folder header may be used through the shared library.
      target_include_directories(korvane SYSTEM INTERFACE
        $<BUILD_INTERFACE:$<TARGET_PROPERTY:${folder},INTERFACE_INCLUDE_DIRECTORIES>>)
      target_compile_definitions(korvane INTERFACE
        $<BUILD_INTERFACE:$<TARGET_PROPERTY:${folder},INTERFACE_COMPILE_DEFINITIONS>>)
    endif()
  endforeach()
  target_include_directories(korvane INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # What the public headers need, and so what the package configuration finds: OpenCV's core for
  # the frames of the camera hooks and of the bus messages. Logging is the library's own business;
  # the build tree's tests use spdlog through it.
  find_package(OpenCV REQUIRED COMPONENTS core)
  target_link_libraries(korvane PUBLIC nlohmann_json::nlohmann_json opencv_core Threads::Threads
    $<BUILD_INTERFACE:spdlog::spdlog>)
  target_link_options(korvane PRIVATE LINKER:--no-undefined)

  # Where korvane-sensor lies, relative to this library: in the build tree and once installed.
  file(RELATIVE_PATH from_build ${build_libdir} ${PROJECT_BINARY_DIR}/apps/korvane-sensor)
  file(RELATIVE_PATH from_install /${CMAKE_INSTALL_LIBDIR} /${CMAKE_INSTALL_BINDIR}/korvane-sensor)
  set_source_files_properties(${here}/sensor_executable.cpp PROPERTIES
    COMPILE_DEFINITIONS
      "KORVANE_BUILD_LIBDIR=\"${build_libdir}\";KORVANE_SENSOR_FROM_BUILD_LIBDIR=\"${from_build}\";KORVANE_SENSOR_FROM_INSTALL_LIBDIR=\"${from_install}\"")
  korvane_warnings(korvane)

  # The command line: one file per subcommand, on top of the shared library.
  find_package(CLI11 REQUIRED)
  add_library(korvane_cli STATIC
    ${here}/cli.cpp
    ${here}/cli/gen_cfg.cpp
    ${here}/cli/launch.cpp)
  add_library(korvane::cli ALIAS korvane_cli)
  target_link_libraries(korvane_cli PUBLIC korvane CLI11::CLI11)
  korvane_warnings(korvane_cli)

  include(${PROJECT_SOURCE_DIR}/cmake/KorvaneInstall.cmake)
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL korvane_define_shared_library)
