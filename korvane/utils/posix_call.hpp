#pragma once
// One wrapper for system calls: retries on EINTR and keeps errno's text in the error.

#include <cerrno>
#include <string>
#include <system_error>

namespace korvane {

// Calls `call` until it does not fail with EINTR; returns its result. A result of -1 leaves errno
// set for the caller.
template <class Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// Like retry_eintr, but a result of -1 throws std::system_error naming `what`.
template <class Call>
auto posix_call(const char* what, Call&& call) {
  auto result = retry_eintr(call);
  if (result == -1) throw std::system_error(errno, std::generic_category(), what);
  return result;
}

}  // namespace korvane
