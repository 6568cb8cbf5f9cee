// The process-wide logger: what a closed standard error does to the process.

#include "korvane/utils/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace korvane {
namespace {

// In a child of its own, whose standard error this changes for good.
TEST(Log, LineToAClosedStandardErrorIsDroppedWithoutEndingTheProcess) {
  EXPECT_EXIT(
      {
        // As under `korvane launch 2>&1 | head` once head has ended.
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        log::info("nobody reads this line");
        log::error("nor this one");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane
