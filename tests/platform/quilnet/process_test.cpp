// The bus contract across real processes: the peer tool is the other program.

#include <unistd.h>

#include <gtest/gtest.h>

#include "bus_fixture.hpp"
#include "quilnet/node.hpp"
#include "quilnet/query.hpp"
#include "quilnet/router.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"

namespace quilnet {
namespace {

using namespace std::chrono_literals;

// Adds a helper for writing a client config on top of the shared bus fixture, so each test can
// start the peer program as a second process connected to this test's router.
class Processes : public testing::BusTest {
 protected:
  // Writes a config that only connects to `endpoint()`. The child then reaches the bus through a
  // router, which is either the `Router` the test makes or, in the hosting test, the one the child
  // starts itself.
  std::filesystem::path client_file() const {
    return write_config("{connect: {endpoints: ['" + endpoint() + "']}}", "client.json5");
  }
};

TEST_F(Processes, AnotherProcessReceivesWhatWePublish) {
  Router router(config());
  // The peer subscribes to the full key and exits after 50 payloads. Its "ready" line comes only
  // after `wait_ready` succeeds, so publishing before that line could be missed.
  auto child = testing::start_peer({"subscribe", ns() + "/lidar/scan", "50"}, client_file());
  ASSERT_EQ(child.read_line(10s), "ready");
  Node node("lidar", ns(), config());
  // The test demands every one of the 50 messages in order. It asks for congestion control "block"
  // instead of allowing the burst to be shed.
  auto publisher = node.create_publisher("lidar/scan", {{"congestion_control", "block"}});
  for (int i = 0; i < 50; ++i) {
    const auto text = "scan-" + std::to_string(i);
    publisher->publish(Bytes(text.begin(), text.end()));
  }
  // Each line must match in order, with 10 s per line. A gap or a reordering fails at the first
  // wrong index.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(child.read_line(10s), "scan-" + std::to_string(i));
  EXPECT_EQ(child.wait_exit(10s), 0);
}

TEST_F(Processes, WeReceiveWhatAnotherProcessPublishesFromItsFirstMessage) {
  Router router(config());
  Subscriber subscriber(ns() + "/camera", config());
  // The subscriber must be ready before the child starts. Only then can "message-0" arrive and
  // `lost()` stay at zero.
  ASSERT_TRUE(subscriber.wait_ready(5s));
  auto child = testing::start_peer({"publish", ns(), "camera", "30"}, client_file());
  for (int i = 0; i < 30; ++i) {
    const auto sample = subscriber.receive(10s);
    ASSERT_TRUE(sample);
    EXPECT_EQ(std::string(sample->payload.begin(), sample->payload.end()),
              "message-" + std::to_string(i));
  }
  EXPECT_EQ(child.wait_exit(10s), 0);
  EXPECT_EQ(subscriber.lost(), 0u);
}

TEST_F(Processes, AProcessThatAsksForARouterJoinsTheRunningOne) {
  Router router(config());
  // With a router already running here, the peer's `ensure_router()` returns nothing. It then
  // prints "joined" and exits 0 at once.
  auto child = testing::start_peer({"ensure"}, client_file());
  EXPECT_EQ(child.read_line(10s), "joined");
  EXPECT_EQ(child.wait_exit(10s), 0);
}

TEST_F(Processes, AProcessThatAsksForARouterHostsOneWhenNoneAnswers) {
  // No `Router` exists in this process, so the peer must host one. It prints "hosting" and then
  // pauses until killed.
  auto child = testing::start_peer({"ensure"}, client_file());
  ASSERT_EQ(child.read_line(10s), "hosting");
  // The probe must find the child's router at the client endpoint within 2 s and classify it as
  // `ours`.
  EXPECT_EQ(probe_router(config().client_endpoint(), 2s), RouterProbe::ours);
}

TEST_F(Processes, AProcessWithLiveNodesExitsPromptly) {
  // It also hosts the router (mode "router"), which lives on until the process ends.
  const auto file =
      write_config("{mode: 'router', listen: {endpoints: ['" + endpoint() + "']}}", "router.json5");
  // The peer builds static and leaked nodes, publishers, a service and a subscriber, then returns
  // from main. A zero exit within 10 s shows that teardown at exit neither hangs nor fails.
  auto child = testing::start_peer({"live", ns()}, file);
  EXPECT_EQ(child.read_line(20s), "up");
  EXPECT_EQ(child.wait_exit(10s), 0);
}

TEST_F(Processes, QueriesReachAServiceInAnotherProcess) {
  Router router(config());
  auto child = testing::start_peer({"serve", ns(), "camera/info"}, client_file());
  ASSERT_EQ(child.read_line(10s), "ready");
  QueryClient client(config());
  const auto replies = client.get(ns() + "/camera/info", 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
  // The reply carries the server's process id. A value different from `getpid()` proves the answer
  // came from the other process.
  EXPECT_NE(serialization::deserialize_json(replies[0].payload).at("pid").get<int>(), ::getpid());
}

TEST_F(Processes, AQueryToAServiceWhoseProcessDiedTimesOut) {
  Router router(config());
  QueryClient client(config());
  {
    auto child = testing::start_peer({"serve", ns(), "camera/info"}, client_file());
    ASSERT_EQ(child.read_line(10s), "ready");
    // One reply proves the service was reachable before the child goes away.
    ASSERT_EQ(client.get(ns() + "/camera/info", 10s).size(), 1u);
  }  // killed without withdrawing its service
  // The query is asked twice with a short timeout. Both must come back empty, so a service left
  // behind by the dead process never answers.
  EXPECT_TRUE(client.get(ns() + "/camera/info", 500ms).empty());
  EXPECT_TRUE(client.get(ns() + "/camera/info", 500ms).empty());
}

}  // namespace
}  // namespace quilnet
