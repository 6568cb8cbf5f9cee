/*
 * Checks OwnedThread, a named thread started at construction and waited on with join_for. An
 * escaping exception is reported on stderr, and the destructor abandons the thread rather than
 * joining it when the body will not end. Promises and atomics let each test decide when the body
 * finishes.
 */
#include "korvane/utils/thread.hpp"

#include "korvane/utils/errors.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace korvane {
namespace {

using testing::wait_until;

TEST(OwnedThread, JoinForWaitsForTheBodyAndReportsTimeOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  OwnedThread thread("Sensor-camera_front_long_name", [released] { released.wait(); });
  EXPECT_TRUE(thread.is_alive());
  // While the body still waits, join_for gives false after its limit, and the thread stays
  // joinable for the later call.
  EXPECT_FALSE(thread.join_for(50ms));
  release.set_value();
  EXPECT_TRUE(thread.join_for(5s));
  EXPECT_FALSE(thread.is_alive());
  EXPECT_EQ(thread.name(), "Sensor-camera_front_long_name");
}

TEST(OwnedThread, OsNameIsCutTo15Characters) {
  std::promise<std::string> seen;
  OwnedThread thread("Sensor-camera_front_long_name", [&seen] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.set_value(name);
  });
  // Linux thread names hold 15 characters plus the terminator, so the OS name is cut while name()
  // still returns the full name.
  EXPECT_EQ(seen.get_future().get(), "Sensor-camera_f");
  EXPECT_TRUE(thread.join_for(5s));
}

TEST(OwnedThread, EscapedExceptionIsPrintedWithItsKindAndTheThreadEnds) {
  ::testing::internal::CaptureStderr();
  OwnedThread thread("Worker", [] { throw ValueError("boom"); });
  ASSERT_TRUE(thread.join_for(5s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Exception in thread Worker:\nValueError: boom\n");
}

// The owner's destructor must return although the body is blocked (an unbounded join would hang
// here), and the abandoned body must run on and end normally on the state it shares.
TEST(OwnedThread, DestroyingTheOwnerAbandonsAThreadThatOutlivesTheWait) {
  struct Shared {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
  };
  // The body holds its own copy of the shared_ptr, so Shared outlives the scope in which the owner
  // is destroyed.
  auto shared = std::make_shared<Shared>();
  {
    OwnedThread thread("Stuck", [shared] {
      while (!shared->release.load()) std::this_thread::sleep_for(1ms);
      shared->finished.store(true);
    });
  }
  EXPECT_FALSE(shared->finished.load());
  shared->release.store(true);
  wait_until([&] { return shared->finished.load(); }, 10s, 1ms);
  EXPECT_TRUE(shared->finished.load());
}

}  // namespace
}  // namespace korvane
