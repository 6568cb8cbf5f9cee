#include "korvane/utils/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

using namespace std::chrono_literals;

namespace korvane {
namespace {

TEST(OwnedThread, JoinForWaitsForTheBodyAndReportsTimeOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  OwnedThread thread("Sensor-camera_front_long_name", [released] { released.wait(); });
  EXPECT_TRUE(thread.is_alive());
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
  EXPECT_EQ(seen.get_future().get(), "Sensor-camera_f");
  EXPECT_TRUE(thread.join_for(5s));
}

TEST(OwnedThread, EscapedExceptionIsPrintedAndTheThreadEnds) {
  ::testing::internal::CaptureStderr();
  OwnedThread thread("Worker", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread.join_for(5s));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Exception in thread Worker:"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

TEST(OwnedThread, DestroyingTheOwnerAbandonsAThreadThatOutlivesTheWait) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    OwnedThread thread("Stuck", [flag] {
      while (!flag->load()) std::this_thread::sleep_for(1ms);
    });
  }
  flag->store(true);
}

}  // namespace
}  // namespace korvane
