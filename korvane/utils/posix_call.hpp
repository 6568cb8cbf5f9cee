#pragma once
// The platform's system-call wrapper (sysutil/posix_call.hpp), throwing korvane's OSError:
// "<what>: <the system's reason>".

#include <string_view>
#include <utility>

#include "korvane/utils/errors.hpp"
#include "sysutil/posix_call.hpp"

namespace korvane {

using sysutil::retry_eintr;
using sysutil::retry_eintr_for;

template <class Call>
auto posix_call(std::string_view what, Call&& call) {
  return sysutil::posix_call<OSError>(what, std::forward<Call>(call));
}

// For failures that only show after the call (a returned error number, an errno kept aside).
[[noreturn]] inline void raise_os_error(std::string_view what, int error) {
  throw OSError(sysutil::error_text(what, error));
}

}  // namespace korvane
