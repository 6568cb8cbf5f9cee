// The driver's reader thread owner: a join that never waits past its bound, and a body that outlives
// the bound keeps working on the state it shares.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "rplidar_driver/bounded_thread.hpp"

namespace rplidar {
namespace {

using namespace std::chrono_literals;

TEST(BoundedThread, JoinReturnsOnceTheBodyEnds) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  BoundedThread thread([ran] { *ran = true; });
  EXPECT_TRUE(thread.join_for(10s));
  EXPECT_TRUE(*ran);
  EXPECT_TRUE(thread.join_for(0ms));  // nothing left to join
}

TEST(BoundedThread, ABodyThatOutlivesTheBoundIsAbandonedWithItsSharedState) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<int>>();
  auto result = finished->get_future();
  {
    BoundedThread thread([released, finished] {
      released.wait();
      finished->set_value(42);
    });
    // The body cannot end before it is released, so the join must give up.
    EXPECT_FALSE(thread.join_for(1ms));
  }  // destroying the owner does not wait for the abandoned body either
  release.set_value();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
}

}  // namespace
}  // namespace rplidar
