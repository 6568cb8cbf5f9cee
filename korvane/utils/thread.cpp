#include "korvane/utils/thread.hpp"

#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

void print_escaped(std::string_view thread, std::exception_ptr error) noexcept {
  try {
    print_exception("Exception in thread " + std::string(thread) + ":", error);
  } catch (...) {
    // Out of memory while reporting: nothing sensible is left to do.
  }
}

}  // namespace

const sysutil::ThreadReports OwnedThread::reports{.escaped = &print_escaped};

}  // namespace korvane
