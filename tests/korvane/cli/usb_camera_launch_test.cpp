// `korvane launch` with a USB camera slot, in a sensor process of its own: the fake video tool
// lists a video file as the camera, and the camera's frames and camera info reach the bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "../process_fixture.hpp"
#include "../sensors/cameras/fake_v4l2.hpp"
#include "../sensors/cameras/video_file.hpp"
#include "quilnet/config.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

// Starts the launcher with one USB camera slot while a fake video tool lists a video file as the
// camera, then checks the result from outside over a private bus port. A subscriber on the slot's
// topic must receive one JPEG frame of the configured 320x240 size. A query on the info key must
// get exactly one reply, naming the listed device path and a running status. SIGTERM must then end
// the launcher with code 0. Each step asserts before the next, so a missing frame stops the test
// before the query is made.
TEST(UsbCameraLaunchTest, ACameraSlotPublishesJpegFramesAndAnswersCameraInfo) {
  FakeV4l2 tool;
  const auto node = (tool.dev() / "video95").string();
  // The video is written with width 320 and height 240, the same size as the formats listing and
  // the slot config, so the frame size checks can hold.
  write_video(node, 900, 320, 240);
  tool.set_listing("USB Camera (usb-3):\n\t" + node + "\n");
  tool.set_formats("video95", "[0]: 'MJPG'\nSize: Discrete 320x240\n(30.000 fps)\n");

  TempDir home;
  const int port = free_bus_port();
  const auto bus_config = write_bus_config(home.path(), port);
  const auto robot = unique_robot_name("usbcam");
  const auto config_file = home.path() / "sensors.yaml";
  std::ofstream(config_file) << "base_front_camera:\n  enable: true\n  name: camera_front\n"
                                "  topic: camera/front\n  device_id: 0\n  width: 320\n"
                                "  height: 240\n  fps: 30.0\n  publish_mode: ZENOH\n";
  auto env = tool.environment();
  // The bus config file points the launcher at this test's port, and the unique robot name
  // prefixes every key, so samples from other runs are not received here.
  env.insert({{"HOME", home.path().string()},
              {"QUILNET_ZENOH_CONFIG", bus_config.string()},
              {"ROBOT_NAME", robot},
              {"ROBOT_MODEL", ""},
              {"KORVANE_CONFIG", ""}});
  TestProcess launcher(
      {KORVANE_PROGRAM, "launch", "--config", config_file.string()},
      TestProcess::Options().set_env(env).set_log_file(home.path() / "launch.log"));

  const auto bus = quilnet::Config::for_endpoint("tcp/127.0.0.1:" + std::to_string(port));
  quilnet::Subscriber frames(robot + "/camera/front", bus);
  ASSERT_TRUE(frames.wait_ready(30000ms));
  // Generous: on a loaded machine the sensor process and OpenCV's probing of the device take long.
  const auto sample = frames.receive(120000ms);
  ASSERT_TRUE(sample) << launcher.log();
  const auto image = quilnet::serialization::deserialize_image(sample->payload);
  EXPECT_EQ(image.encoding, "jpeg");
  EXPECT_EQ(image.data.cols, 320);
  EXPECT_EQ(image.data.rows, 240);

  quilnet::QueryClient client(bus);
  const auto replies = client.get(robot + "/camera/front/info", 30000ms);
  // Exactly one reply is expected, from the single sensor process that answers this key.
  ASSERT_EQ(replies.size(), 1u) << launcher.log();
  const auto info = quilnet::serialization::deserialize_json(replies.front().payload);
  EXPECT_EQ(info.at("type"), "RGB_CAMERA");
  EXPECT_EQ(info.at("device").at("path"), node);
  EXPECT_EQ(info.at("status"), "running");

  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait_exit(30s), 0) << launcher.log();
  // The slot gives device_id 0, yet the log must show the camera opened by the path from the fake
  // listing.
  EXPECT_NE(launcher.log().find("[base_front_camera] Opened camera using path: " + node),
            std::string::npos)
      << launcher.log();
}

}  // namespace
}  // namespace korvane::testing
