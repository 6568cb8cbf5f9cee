// A subscriber that stops reading while messages keep coming must survive and read on: its
// receive queue fills, and a connection whose input is paused that way must not be torn down by
// a liveness timer (libzmq 4.3 aborts the process when its heartbeat times out there).

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "bus_fixture.hpp"
#include "quilnet/node.hpp"
#include "quilnet/router.hpp"
#include "quilnet/subscriber.hpp"

namespace quilnet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class SlowSubscriber : public testing::BusTest {
 protected:
  Router _router{config()};
};

TEST_F(SlowSubscriber, ReadsOnAfterPausingLongerThanAnyLivenessTimeout) {
  Node node("camera", ns(), config());
  auto publisher = node.create_publisher("frames", Json{{"congestion_control", "drop"}});
  Subscriber subscriber(ns() + "/frames", config());
  ASSERT_TRUE(subscriber.wait_ready(5s));

  std::atomic<bool> publishing{true};
  std::jthread feed([&] {
    const Bytes frame(16 * 1024, 0x5A);
    while (publishing) {
      publisher->publish(frame);
      std::this_thread::sleep_for(2ms);
    }
  });
  // Longer than the ten seconds after which a silent peer used to be dropped.
  std::this_thread::sleep_for(12s);

  std::size_t read = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read < 200 && std::chrono::steady_clock::now() < deadline) {
    if (subscriber.receive(1s)) ++read;
  }
  publishing = false;
  EXPECT_GE(read, 200u);
}

}  // namespace
}  // namespace quilnet
