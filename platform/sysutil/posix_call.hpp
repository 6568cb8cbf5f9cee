#pragma once
// One wrapper for system calls: retries on EINTR and keeps errno's text in the error.
//
// The error type is the caller's (each layer throws its own kinds); it is made from one text,
// "<what>: <the system's reason>".

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace sysutil {

// Calls `call` until it does not fail with EINTR; returns its result. A result of -1 leaves errno
// set for the caller.
template <class Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// For waits with a time-out: calls `call(left)` and, each time a signal interrupts it, again with
// the time left, so that signals never stretch the wait. `left` is never negative (to poll(), a
// negative time-out would mean waiting for ever).
template <class Call>
auto retry_eintr_for(std::chrono::milliseconds timeout, Call&& call) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (auto left = std::max(timeout, std::chrono::milliseconds(0));;) {
    auto result = call(left);
    if (!(result == -1 && errno == EINTR)) return result;
    left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  }
}

// "<what>: <reason for error>".
std::string error_text(std::string_view what, int error);

// Like retry_eintr, but a result of -1 throws Error(error_text(what, errno)).
template <class Error, class Call>
auto posix_call(std::string_view what, Call&& call) {
  auto result = retry_eintr(call);
  if (result == -1) throw Error(error_text(what, errno));
  return result;
}

}  // namespace sysutil
