// A real viewer: headless Chromium plays a running RTCPublisher's stream, inside a private
// loopback-only network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "korvane/sensors/cameras/rtc_publisher.hpp"
#include "tests/support/wait.hpp"
#include "tests/tools/viewer/loopback_netns.hpp"
#include "tests/tools/viewer/pattern_feeder.hpp"
#include "tests/tools/viewer/viewer_driver.hpp"

namespace korvane {
namespace {

using testing::wait_until;

// The pattern's size, which each viewer must report back unchanged.
constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;
constexpr int SIGNALLING_PORT = 8765;  // the namespace is ours alone
constexpr auto EVENT_TIMEOUT =
    std::chrono::seconds(90);  // Chromium starts slowly on a busy machine

// Each channel within a tolerance that VP8's colour subsampling keeps.
void expect_colour(const nlohmann::json& sampled, int r, int g, int b, const char* band) {
  ASSERT_TRUE(sampled.is_array() && sampled.size() == 3) << band;
  const int expected[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(sampled[i].get<int>(), expected[i], 60) << band << " band, channel "
                                                        << "RGB"[i] << ": " << sampled;
  }
}

TEST(RTCBrowserTest, ChromiumViewersPlayTheStreamWithTrueColours) {
  // An empty string means the namespace was entered. Otherwise it holds the reason it could not
  // be.
  const std::string netns_failure = testing::enter_loopback_namespace();
  ASSERT_TRUE(netns_failure.empty()) << netns_failure;

  RTCConfig config;
  config.signaling_host = "127.0.0.1";
  config.signaling_port = SIGNALLING_PORT;
  // An empty ICE list, so no STUN server is asked.
  config.ice_servers = nlohmann::ordered_json::array();
  RTCPublisher publisher(config);
  publisher.start();
  ASSERT_TRUE(publisher.is_running());
  // The bands checked below are red on the left, green in the middle and blue on the right.
  testing::PatternFeeder feeder(publisher, WIDTH, HEIGHT, 30);

  // The driver reports events in order: "viewers", then "closed-one", then, after go_on(),
  // "still-playing".
  testing::ViewerDriver driver(KORVANE_VIEWER_DIR "/drive_viewers.mjs",
                               {"--port", std::to_string(SIGNALLING_PORT), "--mode", "test"});
  const auto viewers = driver.next_event(EVENT_TIMEOUT);
  ASSERT_TRUE(viewers.has_value()) << "the viewer driver gave no result";
  ASSERT_EQ((*viewers)["event"], "viewers") << viewers->dump();
  ASSERT_EQ((*viewers)["viewers"].size(), 2u);
  // Both Chromium viewers must be counted as clients by the publisher.
  EXPECT_EQ(publisher.get_client_count(), 2);
  for (const auto& viewer : (*viewers)["viewers"]) {
    EXPECT_EQ(viewer["width"], WIDTH) << viewer;
    EXPECT_EQ(viewer["height"], HEIGHT) << viewer;
    EXPECT_GT(viewer["fps"].get<double>(), 20.0) << viewer;  // decoded frames keep arriving
    expect_colour(viewer["left"], 255, 0, 0, "left");
    expect_colour(viewer["middle"], 0, 255, 0, "middle");
    expect_colour(viewer["right"], 0, 0, 255, "right");
  }

  const auto closed = driver.next_event(EVENT_TIMEOUT);
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ((*closed)["event"], "closed-one") << closed->dump();
  EXPECT_TRUE(
      wait_until([&] { return publisher.get_client_count() == 1; }, std::chrono::seconds(10)))
      << "closing a viewer did not free its session";
  // Lets the driver go on only after the closed session was seen to be freed. The remaining viewer
  // must then still get at least 10 frames.
  driver.go_on();
  const auto still = driver.next_event(EVENT_TIMEOUT);
  ASSERT_TRUE(still.has_value());
  ASSERT_EQ((*still)["event"], "still-playing") << still->dump();
  EXPECT_GE((*still)["frames"].get<int>(), 10);
}

}  // namespace
}  // namespace korvane
