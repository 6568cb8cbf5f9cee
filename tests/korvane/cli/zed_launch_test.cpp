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

constexpr auto kExitDeadline = 30s;
constexpr auto kArrival = 20s;

class ZedLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(config_file_) << "head_camera:\n"
                                   "  enable: true\n"
                                   "  name: head_camera\n"
                                   "  topic: camera/head\n"
                                   "  resolution: SVGA\n"
                                   "  fps: 15.0\n"
                                   "  enable_right_rgb: false\n";
    launcher_ = std::make_unique<TestProcess>(
        std::vector<std::string>{KORVANE_PROGRAM, "launch", "--config", config_file_.string()},
        TestProcess::Options()
            .set_env({{"HOME", home_.path().string()},
                      {"QUILNET_ZENOH_CONFIG", bus_config_.string()},
                      {"ROBOT_NAME", robot_},
                      {"ROBOT_MODEL", ""},
                      {"KORVANE_CONFIG", ""},
                      {"KORVANE_ZED_SDK", "simulated"}})
            .set_log_file(home_.path() / "launch.log"));
    ASSERT_TRUE(wait_until([&] { return contains("Sensors running. Press Ctrl+C to exit."); }, 30s))
        << launcher_->log();
  }

  bool contains(const std::string& text) const {
    return launcher_->log().find(text) != std::string::npos;
  }

  pid_t sensor_process() const {
    for (pid_t child : children_of(launcher_->pid())) {
      if (command_line(child).find("korvane-sensor head_camera ") != std::string::npos) return child;
    }
    return 0;
  }

  std::unique_ptr<quilnet::Subscriber> subscribe(const std::string& topic) const {
    auto subscriber = std::make_unique<quilnet::Subscriber>(robot_ + "/" + topic, bus_);
    EXPECT_TRUE(subscriber->wait_ready(10s));
    return subscriber;
  }

  // The first camera info reply, asked again until the service has registered.
  std::optional<nlohmann::ordered_json> camera_info() const {
    quilnet::QueryClient client(bus_);
    std::optional<nlohmann::ordered_json> reply;
    wait_until(
        [&] {
          const auto replies = client.get(robot_ + "/camera/head/info", 2s);
          if (replies.empty() || !replies.front().ok) return false;
          reply = serialization::deserialize_json(replies.front().payload);
          return true;
        },
        kArrival);
    return reply;
  }

  TempDir home_;
  int port_ = free_bus_port();
  std::filesystem::path bus_config_ = write_bus_config(home_.path(), port_);
  quilnet::Config bus_ = quilnet::Config::for_endpoint("tcp/127.0.0.1:" + std::to_string(port_));
  std::string robot_ = unique_robot_name("zed-launch");
  std::filesystem::path config_file_ = home_.path() / "sensors.yaml";
  std::unique_ptr<TestProcess> launcher_;
};

TEST_F(ZedLaunchTest, SimulatedCameraPublishesInItsOwnProcessAndSigintEndsEverything) {
  const pid_t sensor = sensor_process();
  ASSERT_NE(sensor, 0) << launcher_->log();

  auto left = subscribe("camera/head/left_rgb");
  auto depth = subscribe("camera/head/depth");
  auto imu = subscribe("imu/head_camera");

  std::int64_t previous = 0;
  for (int i = 0; i < 2; ++i) {
    const auto sample = left->receive(kArrival);
    ASSERT_TRUE(sample.has_value()) << launcher_->log();
    const auto image = serialization::deserialize_image(sample->payload);
    EXPECT_EQ(image.data.size(), cv::Size(800, 600));
    EXPECT_EQ(image.data.type(), CV_8UC3);
    EXPECT_GT(image.timestamp, previous);
    previous = image.timestamp;
  }

  const auto depth_sample = depth->receive(kArrival);
  ASSERT_TRUE(depth_sample.has_value()) << launcher_->log();
  const auto map = serialization::deserialize_depth(depth_sample->payload);
  EXPECT_EQ(map.depth_scale, 1000.0);
  ASSERT_EQ(map.data.type(), CV_32FC1);
  EXPECT_EQ(map.data.size(), cv::Size(800, 600));
  cv::Mat measured = map.data == map.data;  // NaN holes excluded
  double nearest = 0.0;
  double farthest = 0.0;
  cv::minMaxLoc(map.data, &nearest, &farthest, nullptr, nullptr, measured);
  EXPECT_GT(cv::countNonZero(measured), 0);
  EXPECT_GE(nearest, 0.3);
  EXPECT_LE(farthest, 20.0);

  const auto imu_sample = imu->receive(kArrival);
  ASSERT_TRUE(imu_sample.has_value()) << launcher_->log();
  const auto reading = serialization::deserialize_imu(imu_sample->payload);
  EXPECT_NEAR(std::hypot(reading.acc[0], reading.acc[1], reading.acc[2]), 9.81, 0.2);
  EXPECT_TRUE(reading.mag.has_value());
  EXPECT_GT(reading.timestamp, 0);

  auto info = camera_info();
  ASSERT_TRUE(info.has_value()) << launcher_->log();
  EXPECT_EQ((*info)["type"], "ZED_CAMERA");
  EXPECT_EQ((*info)["name"], "head_camera");
  EXPECT_EQ((*info)["status"], "running");
  EXPECT_EQ((*info)["model"], "SIMULATED");
  EXPECT_EQ((*info)["actual"].dump(), R"({"width":800,"height":600,"fps":15})");

  launcher_->signal(SIGINT);
  EXPECT_EQ(launcher_->wait_exit(kExitDeadline), 0) << launcher_->log();
  const auto log = launcher_->log();
  EXPECT_NE(log.find("Sensor manager shutdown complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("Force killing"), std::string::npos) << log;
  EXPECT_TRUE(wait_until([&] { return process_gone(sensor); }, 10s));
}

}  // namespace
}  // namespace korvane::testing
