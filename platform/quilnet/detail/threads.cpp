#include "quilnet/detail/threads.hpp"

#include <string>

#include "quilnet/log.hpp"

namespace quilnet::detail {
namespace {

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("an error: ") + e.what();
  } catch (...) {
    return "an unknown error";
  }
}

void log_escaped(std::string_view thread, std::exception_ptr error) noexcept {
  try {
    log(LogLevel::error, "thread " + std::string(thread) + " ended by " + describe(error));
  } catch (...) {
    // A log hook that throws, or no memory left: nothing sensible is left to do.
  }
}

void log_abandoned(std::string_view thread, std::chrono::seconds waited) noexcept {
  try {
    log(LogLevel::warning, "thread " + std::string(thread) + " did not stop within " +
                               std::to_string(waited.count()) + " s; abandoned");
  } catch (...) {
    // As above.
  }
}

}  // namespace

const sysutil::ThreadReports thread_reports{.escaped = &log_escaped, .abandoned = &log_abandoned};

}  // namespace quilnet::detail
