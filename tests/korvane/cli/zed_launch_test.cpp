// `korvane launch` with the stereo camera slot on the simulated camera: real processes, the real
// bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "../process_fixture.hpp"
#include "quilnet/config.hpp"
#include "quilnet/query.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
namespace serialization = quilnet::serialization;

// Runs the launcher with only the stereo head camera slot and KORVANE_ZED_SDK set to simulated, on
// a private bus port under a unique robot name. The fixture members are built in declaration
// order: temp home, free port, bus config file, client config for that port, robot name and config
// path. SetUp then writes the YAML, starts the launcher and waits until its log reports the
// sensors running. The test finds the sensor child process and checks left RGB frames, a depth
// map, an IMU sample and the info query. It then sends SIGINT and expects a clean exit, a finished
// shutdown with no force kill, and the child gone.
constexpr auto EXIT_DEADLINE = 30s;
// This bounds each wait for a sample, and the whole retry loop for the info service.
constexpr auto ARRIVAL = 20s;

class ZedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SVGA at 15 fps is what the test checks later: 800x600 frames, and an "actual" of width 800,
    // height 600 and fps 15. The right RGB stream is off, so nothing is subscribed for it.
    std::ofstream(_config_file) << "head_camera:\n"
                                   "  enable: true\n"
                                   "  name: head_camera\n"
                                   "  topic: camera/head\n"
                                   "  resolution: SVGA\n"
                                   "  fps: 15.0\n"
                                   "  enable_right_rgb: false\n";
    _launcher = std::make_unique<TestProcess>(
        std::vector<std::string>{KORVANE_PROGRAM, "launch", "--config", _config_file.string()},
        TestProcess::Options()
            .set_env({{"HOME", _home.path().string()},
                      {"QUILNET_ZENOH_CONFIG", _bus_config.string()},
                      {"ROBOT_NAME", _robot},
                      {"ROBOT_MODEL", ""},
                      {"KORVANE_CONFIG", ""},
                      {"KORVANE_ZED_SDK", "simulated"}})
            .set_log_file(_home.path() / "launch.log"));
    // A fatal failure in SetUp skips the test body, so every later check can assume the launcher
    // got past starting its sensors.
    ASSERT_TRUE(wait_until([&] { return contains("Sensors running. Press Ctrl+C to exit."); }, 30s))
        << _launcher->log();
  }

  bool contains(const std::string& text) const {
    return _launcher->log().find(text) != std::string::npos;
  }

  // Returns 0 when no child's command line holds the sensor program with this slot name. The
  // trailing space keeps a slot whose name only begins with head_camera from matching.
  pid_t sensor_process() const {
    for (pid_t child : children_of(_launcher->pid())) {
      if (command_line(child).find("korvane-sensor head_camera ") != std::string::npos)
        return child;
    }
    return 0;
  }

  std::unique_ptr<quilnet::Subscriber> subscribe(const std::string& topic) const {
    auto subscriber = std::make_unique<quilnet::Subscriber>(_robot + "/" + topic, _bus);
    // EXPECT rather than ASSERT, because the helper returns a value. A subscriber that is not
    // ready is still returned, and the later receive on it fails.
    EXPECT_TRUE(subscriber->wait_ready(10s));
    return subscriber;
  }

  // The first camera info reply, asked again until the service has registered.
  std::optional<nlohmann::ordered_json> camera_info() const {
    quilnet::QueryClient client(_bus);
    std::optional<nlohmann::ordered_json> reply;
    wait_until(
        [&] {
          // Each try waits at most 2s, and a reply marked not ok counts as not yet registered.
          // Tries repeat until ARRIVAL runs out; if none succeeds, reply stays empty.
          const auto replies = client.get(_robot + "/camera/head/info", 2s);
          if (replies.empty() || !replies.front().ok) return false;
          reply = serialization::deserialize_json(replies.front().payload);
          return true;
        },
        ARRIVAL);
    return reply;
  }

  // Later members use earlier ones, so this order matters: _home comes before both paths, and
  // _port before _bus_config and _bus.
  TempDir _home;
  int _port = free_bus_port();
  std::filesystem::path _bus_config = write_bus_config(_home.path(), _port);
  quilnet::Config _bus = quilnet::Config::for_endpoint("tcp/127.0.0.1:" + std::to_string(_port));
  std::string _robot = unique_robot_name("zed-launch");
  std::filesystem::path _config_file = _home.path() / "sensors.yaml";
  std::unique_ptr<TestProcess> _launcher;
};

TEST_F(ZedLaunchTest, SimulatedCameraPublishesInItsOwnProcessAndSigintEndsEverything) {
  const pid_t sensor = sensor_process();
  ASSERT_NE(sensor, 0) << _launcher->log();

  auto left = subscribe("camera/head/left_rgb");
  auto depth = subscribe("camera/head/depth");
  auto imu = subscribe("imu/head_camera");

  std::int64_t previous = 0;
  for (int i = 0; i < 2; ++i) {
    const auto sample = left->receive(ARRIVAL);
    ASSERT_TRUE(sample.has_value()) << _launcher->log();
    const auto image = serialization::deserialize_image(sample->payload);
    EXPECT_EQ(image.data.size(), cv::Size(800, 600));
    EXPECT_EQ(image.data.type(), CV_8UC3);
    // Timestamps must rise strictly, so the second frame cannot be a repeat of the first.
    EXPECT_GT(image.timestamp, previous);
    previous = image.timestamp;
  }

  const auto depth_sample = depth->receive(ARRIVAL);
  ASSERT_TRUE(depth_sample.has_value()) << _launcher->log();
  const auto map = serialization::deserialize_depth(depth_sample->payload);
  EXPECT_EQ(map.depth_scale, 1000.0);
  ASSERT_EQ(map.data.type(), CV_32FC1);
  EXPECT_EQ(map.data.size(), cv::Size(800, 600));
  // NaN compares unequal to itself, so the mask is non-zero only where depth was measured.
  // minMaxLoc then ranges over measured pixels alone.
  cv::Mat measured = map.data == map.data;  // NaN holes excluded
  double nearest = 0.0;
  double farthest = 0.0;
  cv::minMaxLoc(map.data, &nearest, &farthest, nullptr, nullptr, measured);
  EXPECT_GT(cv::countNonZero(measured), 0);
  // These bounds equal the ZED group's default depth_min and depth_max, which this slot's config
  // leaves unchanged.
  EXPECT_GE(nearest, 0.3);
  EXPECT_LE(farthest, 20.0);

  const auto imu_sample = imu->receive(ARRIVAL);
  ASSERT_TRUE(imu_sample.has_value()) << _launcher->log();
  const auto reading = serialization::deserialize_imu(imu_sample->payload);
  // The magnitude of the acceleration must lie within 0.2 of 9.81, as for a camera at rest under
  // gravity.
  EXPECT_NEAR(std::hypot(reading.acc[0], reading.acc[1], reading.acc[2]), 9.81, 0.2);
  EXPECT_TRUE(reading.mag.has_value());
  EXPECT_GT(reading.timestamp, 0);

  auto info = camera_info();
  ASSERT_TRUE(info.has_value()) << _launcher->log();
  EXPECT_EQ((*info)["type"], "ZED_CAMERA");
  EXPECT_EQ((*info)["name"], "head_camera");
  EXPECT_EQ((*info)["status"], "running");
  EXPECT_EQ((*info)["model"], "SIMULATED");
  // Comparing dumps also checks key order: width, height, fps, with fps written as the integer 15.
  EXPECT_EQ((*info)["actual"].dump(), R"({"width":800,"height":600,"fps":15})");

  _launcher->signal(SIGINT);
  EXPECT_EQ(_launcher->wait_exit(EXIT_DEADLINE), 0) << _launcher->log();
  const auto log = _launcher->log();
  EXPECT_NE(log.find("Sensor manager shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("Force killing"), std::string::npos) << log;
  // The sensor child must also vanish within 10 s, so a launcher that exits but leaves its child
  // running still fails.
  EXPECT_TRUE(wait_until([&] { return process_gone(sensor); }, 10s));
}

}  // namespace
}  // namespace korvane::testing
