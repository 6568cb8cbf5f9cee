/*
 * Checks that posix_call turns a failing system call into an Error of kind OSError. Its message is
 * the given label, a colon and the system's text for errno.
 */
#include "korvane/utils/posix_call.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "korvane/utils/errors.hpp"

namespace korvane {
namespace {

TEST(PosixCall, AFailureIsAnOSErrorWithTheSystemsReason) {
  try {
    posix_call("close", [] { return ::close(-1); });
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.kind(), "OSError");
    EXPECT_STREQ(error.what(), "close: Bad file descriptor");
  }
}

}  // namespace
}  // namespace korvane
