/*
 * Finds the sensor process program from where the loaded korvane library lies. dladdr names the
 * shared object that holds sensor_executable, and that object's folder picks one of two build-time
 * relative paths: the build-tree one when the folder is the configured build folder, otherwise the
 * installed one. The path is checked to exist before it is returned.
 */
#include "korvane/sensor_executable.hpp"

#include <dlfcn.h>

#include <system_error>

#include "korvane/utils/errors.hpp"

#ifndef KORVANE_BUILD_LIBDIR
#error "KORVANE_BUILD_LIBDIR must name the folder of the library in the build tree"
#endif
#ifndef KORVANE_SENSOR_FROM_BUILD_LIBDIR
#error "KORVANE_SENSOR_FROM_BUILD_LIBDIR must name the program relative to the build library"
#endif
#ifndef KORVANE_SENSOR_FROM_INSTALL_LIBDIR
#error "KORVANE_SENSOR_FROM_INSTALL_LIBDIR must name the program relative to the installed library"
#endif

namespace korvane {
namespace {

std::filesystem::path library_folder() {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded object, and a null file name leaves
  // nothing to resolve; either way there is no folder to start from.
  if (::dladdr(reinterpret_cast<void*>(&sensor_executable), &info) == 0 || !info.dli_fname) {
    throw RuntimeError("Cannot locate the korvane library");
  }
  return std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname)).parent_path();
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  // The error_code overload answers false instead of throwing when either folder is missing or
  // unreadable, so such a case takes the installed layout.
  return std::filesystem::equivalent(a, b, error);
}

}  // namespace

std::filesystem::path sensor_executable() {
  const auto folder = library_folder();
  const bool in_build_tree = same_folder(folder, KORVANE_BUILD_LIBDIR);
  const auto program = (folder / (in_build_tree ? KORVANE_SENSOR_FROM_BUILD_LIBDIR
                                                : KORVANE_SENSOR_FROM_INSTALL_LIBDIR))
                           .lexically_normal();
  if (!std::filesystem::exists(program)) {
    throw FileNotFoundError("Sensor process program not found: " + program.string());
  }
  return program;
}

}  // namespace korvane
