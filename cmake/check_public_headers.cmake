# Fails when a public header includes one of our headers that is not public: the installed package
# would not compile for its users. Arguments: HEADERS (a file listing the public headers, one
# absolute path a line), ROOTS (the include roots, separated by "|"), STAMP (touched on success).
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${HEADERS} public)
string(REPLACE "|" ";" roots "${ROOTS}")

set(faults)
foreach(header IN LISTS public)
  file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" name "${line}")
    foreach(root IN LISTS roots)
      set(candidate ${root}/${name})
      if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
        cmake_path(NORMAL_PATH candidate)
        if(NOT candidate IN_LIST public)
          list(APPEND faults "  ${header} includes private ${name}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Public headers include private ones; declare those public with "
                      "korvane_public_headers() or keep them out of the public headers:\n${text}")
endif()
file(TOUCH ${STAMP})
