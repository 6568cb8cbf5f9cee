// End to end in BOTH mode: the test camera's stream reaches a bus subscriber as JPEG frames and a
// headless Chromium viewer as WebRTC video, the viewer finding the stream through the stream info
// reply. Runs inside a private loopback-only network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "korvane/sensors/cameras.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"
#include "tests/korvane/utils/scoped_env.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_camera.hpp"
#include "tests/tools/viewer/loopback_netns.hpp"
#include "tests/tools/viewer/viewer_driver.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr int WIDTH = 320;
constexpr int HEIGHT = 240;

TEST(CameraBrowserTest, SubscriberAndChromiumViewerReceiveTheSameStream) {
  const std::string netns_failure = testing::enter_loopback_namespace();
  ASSERT_TRUE(netns_failure.empty()) << netns_failure;

  const testing::TempDir folder("korvane-camera-e2e");
  std::optional<testing::PrivateBus> bus(std::in_place, folder.path());
  testing::ScopedEnv env;
  const std::string ns = "camera-e2e-" + std::to_string(::getpid());
  env.set("ROBOT_NAME", ns);

  CameraConfig config("Front", SensorType::CAMERA_RGB);
  config.width = WIDTH;
  config.height = HEIGHT;
  config.publish_mode = PublishMode::BOTH;
  StreamConfig rgb(StreamType::RGB);
  rgb.topic = "front";
  rgb.rtc_port = 8765;  // the namespace is ours alone
  config.streams.insert_or_assign(StreamType::RGB, rgb);
  auto camera = std::make_shared<testing::TestCamera>(make_validated(config));
  // A running camera is kept alive by its thread: shut it down on every way out, before the bus.
  struct ShutdownOnExit {
    std::shared_ptr<testing::TestCamera> camera;
    ~ShutdownOnExit() { camera->shutdown(); }
  } shutdown_on_exit{camera};
  ASSERT_TRUE(camera->initialize());

  quilnet::Subscriber subscriber(ns + "/front", bus->config());
  ASSERT_TRUE(subscriber.wait_ready(5s));
  camera->start();

  for (int i = 0; i < 3; ++i) {
    const auto sample = subscriber.receive(5s);
    ASSERT_TRUE(sample.has_value()) << "frame " << i;
    const auto image = quilnet::serialization::deserialize_image(sample->payload);
    EXPECT_EQ(image.encoding, "jpeg");
    EXPECT_EQ(image.data.cols, WIDTH);
    EXPECT_EQ(image.data.rows, HEIGHT);
  }

  // The stream shares "front/info" with the camera info service, as a USB camera's stream does;
  // the stream info reply is the one with "signaling_url". In the namespace the outbound probe
  // finds no route, so it names 127.0.0.1.
  quilnet::QueryClient client(bus->config());
  std::string url;
  for (const auto& reply : client.get(ns + "/front/info", 5s)) {
    const auto info = quilnet::serialization::deserialize_json(reply.payload);
    if (info.contains("signaling_url")) url = info.at("signaling_url").get<std::string>();
  }
  ASSERT_TRUE(url.starts_with("ws://127.0.0.1:")) << url;
  const std::string port = url.substr(url.rfind(':') + 1);

  testing::ViewerDriver driver(KORVANE_VIEWER_DIR "/drive_viewers.mjs",
                               {"--port", port, "--mode", "test"});
  const auto viewers = driver.next_event(std::chrono::seconds(30));
  ASSERT_TRUE(viewers.has_value()) << "the viewer driver gave no result";
  ASSERT_EQ((*viewers)["event"], "viewers") << viewers->dump();
  for (const auto& viewer : (*viewers)["viewers"]) {
    EXPECT_EQ(viewer["width"], WIDTH) << viewer;
    EXPECT_EQ(viewer["height"], HEIGHT) << viewer;
    EXPECT_GE(viewer["frames"].get<int>(), 10) << viewer;
  }
  EXPECT_TRUE(subscriber.receive(5s).has_value()) << "the bus went quiet while the viewers played";
}

}  // namespace
}  // namespace korvane
