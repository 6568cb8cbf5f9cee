/*
 * Builds the tovi-1 preset and looks presets up by model key. get_tovi_production_config asks for
 * eight ports once and hands them out through PortDraw in a fixed order. Two helpers give each
 * camera its fixed values, and the lidar is filled inline. get_robot_config calls the factory on
 * every request, so each tovi-1 configuration does its own port search.
 */
#include "korvane/config/robots.hpp"

#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/network.hpp"
#include "korvane/utils/text.hpp"

#include <algorithm>
#include <exception>
#include <numeric>

namespace korvane {
namespace {

// Two wrist ports, two head ports and four base ports: 2 + 2 + 4 = 8.
constexpr int PRESET_PORT_COUNT = 8;
constexpr int FALLBACK_FIRST_PORT = 50000;
// The lidar's address on the robot's internal network.
constexpr const char* TOVI1_LIDAR_ADDRESS = "192.168.11.2";

std::vector<int> rtc_ports() {
  try {
    return get_rtc_ports_for_sensors(PRESET_PORT_COUNT);
  } catch (const std::exception& error) {
    // Only a throwing search falls back; the ports 50000 to 50007 are not checked for being free.
    log::warning("Failed to find available RTC ports: {}. Using defaults.", error.what());
    std::vector<int> ports(PRESET_PORT_COUNT);
    std::iota(ports.begin(), ports.end(), FALLBACK_FIRST_PORT);
    return ports;
  }
}

// Hands out the searched ports in order; running out is an error, never a made-up port.
class PortDraw {
 public:
  explicit PortDraw(std::vector<int> ports) : _ports(std::move(ports)) {}
  int next() {
    // A search that returns fewer than eight ports is not caught by rtc_ports, so this
    // RuntimeError leaves the preset builder.
    if (_next >= _ports.size()) {
      throw RuntimeError("The port search gave " + std::to_string(_ports.size()) +
                         " ports; the preset needs " + std::to_string(PRESET_PORT_COUNT));
    }
    return _ports[_next++];
  }

 private:
  std::vector<int> _ports;
  std::size_t _next = 0;
};

ZEDCameraGroupConfig tovi_stereo_camera(const char* name, const char* topic, int camera_id) {
  ZEDCameraGroupConfig camera;
  // Disabled, as is every other sensor the preset builds.
  camera.enable = false;
  camera.name = name;
  camera.topic = topic;
  camera.camera_id = camera_id;
  camera.resolution = "HD1080";
  camera.fps = 30.0;
  camera.depth_mode = "NEURAL";
  camera.enable_imu = true;
  camera.publish_mode = "ZENOH";
  camera.auto_exposure_gain = true;
  camera.whitebalance_auto = true;
  camera.enable_depth = true;
  return camera;
}

CameraGroupConfig tovi_base_camera(const char* name, const char* topic, int rtc_port) {
  CameraGroupConfig camera;
  camera.enable = false;
  camera.name = name;
  camera.topic = topic;
  camera.width = 640;
  camera.height = 480;
  camera.fps = 30.0;
  // -1: the camera is found by its name rather than by a device index.
  camera.device_id = -1;
  camera.publish_mode = "RTC";
  camera.qos_reliable = false;
  camera.jpeg_quality = 85;
  camera.rtc_port = rtc_port;
  return camera;
}

}  // namespace

RobotSensorsConfig get_tovi_production_config() {
  RobotSensorsConfig config;
  config.robot_model = "tovi-1";
  PortDraw ports(rtc_ports());

  // Ports are drawn in build order: the head camera takes its two before the base cameras.
  config.left_wrist_camera = tovi_stereo_camera("left_wrist_camera", "camera/left_wrist", 1);
  // The wrist cameras take only a left port; with the fallback, left wrist gets 50000 and right
  // wrist 50001.
  config.left_wrist_camera->left_rtc_port = ports.next();
  config.right_wrist_camera = tovi_stereo_camera("right_wrist_camera", "camera/right_wrist", 2);
  config.right_wrist_camera->left_rtc_port = ports.next();

  config.head_camera = tovi_stereo_camera("head_camera", "camera/head", 0);
  config.head_camera->depth_min = 0.3;
  config.head_camera->depth_max = 15.0;
  config.head_camera->imu_rate = 100;
  config.head_camera->enable_left_rgb = true;
  config.head_camera->enable_right_rgb = true;
  // Third and fourth ports, e.g. 50002 and 50003 with the fallback.
  config.head_camera->left_rtc_port = ports.next();
  config.head_camera->right_rtc_port = ports.next();

  // Front, back, left and right take ports five to eight in this order, e.g. front 50004 and right
  // 50007.
  config.base_front_camera = tovi_base_camera("camera_front", "camera/base_front", ports.next());
  config.base_back_camera = tovi_base_camera("camera_back", "camera/base_back", ports.next());
  config.base_left_camera = tovi_base_camera("camera_left", "camera/base_left", ports.next());
  config.base_right_camera = tovi_base_camera("camera_right", "camera/base_right", ports.next());

  // The lidar takes no port from the search; its UDP port is fixed.
  Lidar2DGroupConfig lidar;
  lidar.enable = false;
  lidar.name = "rplidar";
  lidar.topic = "lidar/scan";
  lidar.udp_ip = TOVI1_LIDAR_ADDRESS;
  lidar.udp_port = 8089;
  lidar.rate = 10.0;
  lidar.min_quality = 15;
  lidar.max_range = 12.0;
  lidar.enable_filtering = true;
  lidar.enable_smoothing = false;
  lidar.downsample_factor = 1;
  lidar.qos_reliable = false;
  config.lidar = lidar;
  return config;
}

bool is_supported_robot(std::string_view robot_model) {
  // Exact, case-sensitive text: "Tovi-1" is not supported.
  return std::find(SUPPORTED_ROBOTS.begin(), SUPPORTED_ROBOTS.end(), robot_model) !=
         SUPPORTED_ROBOTS.end();
}

RobotSensorsConfig get_robot_config(std::string_view robot_model) {
  // The transparent std::less<> comparator lets the string_view be looked up without building a
  // string.
  const auto factory = ROBOT_CONFIGS.find(robot_model);
  if (factory == ROBOT_CONFIGS.end()) {
    throw ValueError("Unsupported robot model: " + std::string(robot_model) +
                     ". Supported models: " + join(SUPPORTED_ROBOTS, ", "));
  }
  return factory->second();
}

}  // namespace korvane
