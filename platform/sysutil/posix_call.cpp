/*
 * Joins the caller's text with strerror's reason for the given error code.
 */
#include "sysutil/posix_call.hpp"

#include <cstring>

namespace sysutil {

std::string error_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace sysutil
