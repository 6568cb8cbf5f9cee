/*
 * Checks the EINTR helpers. `posix_call` retries an interrupted call and turns any other failure
 * into the caller's exception type with the system's reason. `retry_eintr` hands other failures
 * back with errno intact. `retry_eintr_for` gives each attempt the time left, never below zero.
 * `Interrupted` fakes a call that fails with EINTR a set number of times and then succeeds.
 */
#include "sysutil/posix_call.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

using namespace std::chrono_literals;

namespace sysutil {
namespace {

// A call that a signal interrupts `interruptions` times before it returns 7.
struct Interrupted {
  int interruptions;
  int calls = 0;
  int operator()() {
    // With `interruptions` = 3, calls 0, 1 and 2 fail and the fourth returns 7, which is why the
    // test below expects `calls` == 4.
    if (calls++ < interruptions) {
      errno = EINTR;
      return -1;
    }
    return 7;
  }
};

TEST(PosixCall, RetriesAnInterruptedCall) {
  Interrupted call{3};
  EXPECT_EQ(posix_call<std::runtime_error>("read", [&] { return call(); }), 7);
  EXPECT_EQ(call.calls, 4);
}

TEST(PosixCall, AFailureThrowsTheCallersErrorWithTheSystemsReason) {
  try {
    posix_call<std::invalid_argument>("close", [] { return ::close(-1); });
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "close: Bad file descriptor");
  }
}

TEST(RetryEintr, LeavesOtherFailuresToTheCaller) {
  const int result = retry_eintr([] { return ::close(-1); });
  // errno is copied at once, before any assertion could overwrite it.
  const int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EBADF);
}

TEST(RetryEintrFor, RetriesWithTheTimeLeftAndNeverANegativeTimeOut) {
  std::vector<std::chrono::milliseconds> given;
  const auto result = retry_eintr_for(10s, [&](std::chrono::milliseconds left) {
    given.push_back(left);
    if (given.size() < 3) {
      errno = EINTR;
      return -1;
    }
    return 0;
  });
  EXPECT_EQ(result, 0);
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0], 10s);
  EXPECT_LE(given[2], given[1]);
  EXPECT_LE(given[1], 10s);

  std::chrono::milliseconds past{-1};
  // A negative budget must reach the call as 0 ms, not as -5 ms.
  retry_eintr_for(-5ms, [&](std::chrono::milliseconds left) {
    past = left;
    return 0;
  });
  EXPECT_EQ(past, 0ms);
}

}  // namespace
}  // namespace sysutil
