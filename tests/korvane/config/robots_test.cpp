/*
 * Checks the "tovi-1" robot preset and the refusal of unknown models. The test first recovers from
 * the captured log which ports the port search chose. It then builds the expected dictionary from
 * those ports and compares it with the preset as dumped text, so key order must match as well as
 * values. The second test checks that the supported list, the preset table and the error message
 * agree, and that model lookup is exact.
 */
#include "korvane/config.hpp"

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <sstream>

namespace korvane {
namespace {

using json = nlohmann::ordered_json;

// The ports that the port search handed to the preset, as its log lines report them.
std::vector<int> recorded_rtc_ports(const testing::LogCapture& capture) {
  // Scans the captured lines in order and returns at the first line that reports either outcome of
  // the port search. With neither line present the result is empty, which the caller's size
  // assertion turns into a failure.
  for (const auto& message : capture.messages()) {
    std::smatch match;
    // The regex must match the whole message, and the bracketed group holds the comma-separated
    // list. std::stoi skips leading white space, so a list written with a space after each comma
    // still parses.
    if (std::regex_match(message, match, std::regex(R"(Found 8 available RTC ports: \[(.*)\])"))) {
      std::vector<int> ports;
      std::istringstream list(match[1].str());
      for (std::string port; std::getline(list, port, ',');) ports.push_back(std::stoi(port));
      return ports;
    }
    // On a failed search the expected ports are rebuilt rather than read: eight consecutive values
    // starting at 50000, that is 50000 through 50007.
    if (message.starts_with("Failed to find available ports dynamically: ")) {
      std::vector<int> ports(8);
      std::iota(ports.begin(), ports.end(), 50000);
      return ports;
    }
  }
  return {};
}

TEST(Tovi1Preset, FillsEverySlotWithItsGroupAndTheSearchedPortsInBuildOrder) {
  // Raised before the preset is built, so that a port-search line logged at debug level is
  // captured too.
  log::logger().set_level(spdlog::level::debug);
  testing::LogCapture capture;
  // The preset is built while the capture is live, so the ports read from the log belong to this
  // very run.
  const auto config = get_robot_config("tovi-1");
  const auto p = recorded_rtc_ports(capture);
  ASSERT_EQ(p.size(), 8u) << "no port search was logged";

  // right_port is json rather than int so that a camera can pass null. The wrist cameras do, while
  // the head camera gets a real port.
  const auto stereo = [](const char* name, const char* topic, int camera_id, double depth_max,
                         int left_port, json right_port) {
    return json{{"_target_", "korvane.sensors.cameras.zed.ZEDCamera"},
                {"enable", false},
                {"name", name},
                {"topic", topic},
                {"camera_id", camera_id},
                {"resolution", "HD1080"},
                {"fps", 30.0},
                {"depth_mode", "NEURAL"},
                {"depth_min", 0.3},
                {"depth_max", depth_max},
                {"enable_imu", true},
                {"imu_rate", 100},
                {"imu_reference", "current"},
                {"publish_mode", "ZENOH"},
                {"exposure_time", -1},
                {"analog_gain", -1},
                {"digital_gain", -1},
                {"auto_exposure_gain", true},
                {"whitebalance_auto", true},
                {"enable_left_rgb", true},
                {"enable_right_rgb", true},
                {"enable_depth", true},
                {"left_rtc_port", left_port},
                {"right_rtc_port", right_port}};
  };
  const auto base = [](const char* name, const char* topic, int port) {
    return json{{"_target_", "korvane.sensors.cameras.rgb.RGBCamera"},
                {"enable", false},
                {"name", name},
                {"topic", topic},
                {"width", 640},
                {"height", 480},
                {"fps", 30.0},
                {"device_id", -1},
                {"publish_mode", "RTC"},
                {"qos_reliable", false},
                {"qos_priority", "data"},
                {"jpeg_quality", 85},
                {"rtc_port", port}};
  };
  // Ports follow build order, not key order: left wrist p[0], right wrist p[1], head p[2] and
  // p[3], then the four base cameras p[4] to p[7]. Keys are listed in the order to_dict must emit
  // them, because the comparison is on text.
  const json expected = {
      {"left_wrist_camera",
       stereo("left_wrist_camera", "camera/left_wrist", 1, 20.0, p[0], nullptr)},
      {"right_wrist_camera",
       stereo("right_wrist_camera", "camera/right_wrist", 2, 20.0, p[1], nullptr)},
      {"base_front_camera", base("camera_front", "camera/base_front", p[4])},
      {"base_back_camera", base("camera_back", "camera/base_back", p[5])},
      {"base_left_camera", base("camera_left", "camera/base_left", p[6])},
      {"base_right_camera", base("camera_right", "camera/base_right", p[7])},
      {"head_camera", stereo("head_camera", "camera/head", 0, 15.0, p[2], p[3])},
      {"lidar",
       {{"_target_", "korvane.sensors.lidar.rplidar.RPLidarSensor"},
        {"enable", false},
        {"name", "rplidar"},
        {"topic", "lidar/scan"},
        {"serial_port", nullptr},
        {"serial_baudrate", 1000000},
        {"udp_ip", "192.168.11.2"},
        {"udp_port", 8089},
        {"rate", 10.0},
        {"min_quality", 15},
        {"max_range", 12.0},
        {"enable_filtering", true},
        {"enable_smoothing", false},
        {"downsample_factor", 1},
        {"qos_reliable", false}}},
      {"robot_model", "tovi-1"},
  };
  // Comparing indented dumps checks key order, which ordered_json keeps, and shows a mismatch line
  // by line in the failure output.
  EXPECT_EQ(config.to_dict().dump(2), expected.dump(2));
  // Every sensor entry above has enable false, so none may be reported as enabled.
  EXPECT_TRUE(config.get_enabled_sensors().empty());
}

TEST(GetRobotConfig, RefusesModelsWithoutAPresetNamingTheSupportedOnes) {
  EXPECT_EQ(SUPPORTED_ROBOTS, std::vector<std::string>{"tovi-1"});
  ASSERT_EQ(ROBOT_CONFIGS.size(), 1u);
  EXPECT_EQ(ROBOT_CONFIGS.begin()->first, "tovi-1");
  // Each of these must be refused: empty text, a different case, a different model and a leading
  // space.
  for (const std::string model : {"", "TOVI-1", "tovi-2", " tovi-1"}) {
    try {
      // A call that returns instead of throwing is recorded as a failure, and the loop goes on to
      // the next model.
      get_robot_config(model);
      ADD_FAILURE() << "accepted '" << model << "'";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Unsupported robot model: " + model + ". Supported models: tovi-1");
    }
  }
}

}  // namespace
}  // namespace korvane
