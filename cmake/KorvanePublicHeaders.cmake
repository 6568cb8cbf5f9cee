# The headers that the installed package offers. Each folder names its own public headers with
# korvane_public_headers(); every other header stays private to the build and is never installed.
# A public header may include only public headers of ours and third-party headers that the package
# configuration finds: a public header that includes a private one fails the build.

# The folders that hold `#include` roots: "korvane/..." lives under the project root, the platform
# libraries ("quilnet/...", "rplidar_driver/...") under platform/.
set(KORVANE_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR})

# korvane_public_headers(header...): paths relative to the calling folder.
function(korvane_public_headers)
  foreach(header IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
               OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "korvane_public_headers: ${path} does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY KORVANE_PUBLIC_HEADERS ${path})
  endforeach()
endfunction()

# The name by which `path` is included ("quilnet/node.hpp"), relative to its include root.
function(korvane_include_name path out)
  foreach(root IN LISTS KORVANE_INCLUDE_ROOTS)
    cmake_path(IS_PREFIX root ${path} NORMALIZE under)
    if(under)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${root} OUTPUT_VARIABLE name)
      set(${out} ${name} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "korvane: ${path} lies under no include root")
endfunction()

# Installs the public headers under the include folder, by their include names, and checks on
# every build, before the korvane library, that they include no private header.
function(korvane_install_public_headers)
  get_property(headers GLOBAL PROPERTY KORVANE_PUBLIC_HEADERS)
  list(REMOVE_DUPLICATES headers)
  foreach(path IN LISTS headers)
    korvane_include_name(${path} name)
    cmake_path(GET name PARENT_PATH folder)
    install(FILES ${path} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
  endforeach()

  set(list_file ${PROJECT_BINARY_DIR}/korvane_public_headers.txt)
  string(JOIN "\n" content ${headers})
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n" @ONLY)
  set(stamp ${PROJECT_BINARY_DIR}/korvane_public_headers.checked)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_public_headers.cmake)
  string(JOIN "|" roots ${KORVANE_INCLUDE_ROOTS})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DHEADERS=${list_file} -DROOTS=${roots} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${headers} ${list_file} ${script}
    COMMENT "Checking that the public headers include no private header"
    VERBATIM)
  add_custom_target(korvane_public_headers_check DEPENDS ${stamp})
  add_dependencies(korvane korvane_public_headers_check)
endfunction()
