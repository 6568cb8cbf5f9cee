#include "sysutil/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;

namespace sysutil {
namespace {

void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait(lock, stop, [] { return false; });
}

TEST(OwnedThread, DestructionStopsABodyThatWatchesItsStopToken) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  {
    OwnedThread thread("watcher", [stopped](std::stop_token stop) {
      wait_for_stop(stop);
      stopped->store(true);
    });
  }
  // Joined, not abandoned: the body has ended by the time the owner is gone.
  EXPECT_TRUE(stopped->load());
}

TEST(OwnedThread, RequestStopReachesTheBody) {
  OwnedThread thread("watcher", wait_for_stop);
  EXPECT_FALSE(thread.join_for(10ms));
  thread.request_stop();
  EXPECT_TRUE(thread.join_for(10s));
  EXPECT_FALSE(thread.is_alive());
  EXPECT_TRUE(thread.join_for(0ms));  // nothing left to join
}

TEST(OwnedThread, DefaultReportPrintsTheEscapedErrorWithTheThreadsName) {
  ::testing::internal::CaptureStderr();
  OwnedThread thread("reader", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(thread.join_for(10s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Exception in thread reader:\nboom\n");
}

// What the reports below were told; the reports are plain functions, so they write here.
struct Told {
  std::mutex mutex;
  std::string escaped;
  std::string abandoned;
};
Told& told() {
  static Told instance;
  return instance;
}

void record_escaped(std::string_view thread, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::lock_guard lock(told().mutex);
    told().escaped = std::string(thread) + ": " + e.what();
  }
}

void record_abandoned(std::string_view thread, std::chrono::seconds waited) noexcept {
  std::lock_guard lock(told().mutex);
  told().abandoned = std::string(thread) + " after " + std::to_string(waited.count()) + " s";
}

constexpr ThreadReports RECORDING{.escaped = &record_escaped, .abandoned = &record_abandoned};

TEST(OwnedThread, OwnReportsHearOfAnEscapedErrorAndOfAnAbandonment) {
  {
    OwnedThread thread(
        "thrower", [] { throw std::runtime_error("boom"); }, RECORDING);
    ASSERT_TRUE(thread.join_for(10s));
  }
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<int>>();
  auto result = finished->get_future();
  {
    // Ignores its stop token: the owner's wait runs out.
    OwnedThread thread(
        "stuck",
        [released, finished] {
          released.wait();
          finished->set_value(42);
        },
        RECORDING);
  }
  release.set_value();
  // The abandoned body goes on, on the state it shares, after its owner is gone.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 42);
  std::lock_guard lock(told().mutex);
  EXPECT_EQ(told().escaped, "thrower: boom");
  EXPECT_EQ(told().abandoned, "stuck after 2 s");
}

}  // namespace
}  // namespace sysutil
