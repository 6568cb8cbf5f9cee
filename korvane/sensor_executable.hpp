#pragma once
// Where the sensor process program lies: fixed when the project is built and when it is installed,
// relative to the korvane library's own file, so that any program linked against the library, in
// the build tree or installed, starts the sensor processes that belong to that library.

#include <filesystem>

namespace korvane {

// The path of the korvane-sensor program; FileNotFoundError when it is not there.
std::filesystem::path sensor_executable();

}  // namespace korvane
