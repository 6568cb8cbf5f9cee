# Installs the korvane library, its public headers, the two programs and the CMake package
# (find_package(korvane) gives korvane::korvane).
include(CMakePackageConfigHelpers)

set(KORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvane)

install(TARGETS korvane EXPORT korvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
korvane_install_public_headers()
install(EXPORT korvaneTargets NAMESPACE korvane:: DESTINATION ${KORVANE_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/korvaneConfig.cmake INSTALL_DESTINATION ${KORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/korvaneConfig.cmake ${PROJECT_BINARY_DIR}/korvaneConfigVersion.cmake
  DESTINATION ${KORVANE_CMAKE_DIR})
