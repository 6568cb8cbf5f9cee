/*
 * Builds a self-contained lidar setup for process tests. The initializer list picks a bus port,
 * writes a bus configuration into the private HOME, and draws a robot name; this relies on `_home`
 * being declared before the other members in the header. The constructor then starts the scanner
 * simulator, waits for its terminal link, and writes the YAML slots that point the lidar at that
 * link. `receives_scan` listens on the bench's port for the robot's scan topic.
 */
#include "lidar_bench.hpp"

#include <fstream>
#include <stdexcept>

#include "quilnet/config.hpp"
#include "quilnet/serialization.hpp"
#include "quilnet/subscriber.hpp"

namespace korvane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

LidarBench::LidarBench(bool with_failing_camera)
    : _port(free_bus_port()),
      _bus_config(write_bus_config(_home.path(), _port)),
      _robot(unique_robot_name("orch")),
      _config_file(_home.path() / "sensors.yaml") {
  const auto link = _home.path() / "lidar-link";
  const auto path_file = _home.path() / "lidar-path";
  _simulator = std::make_unique<TestProcess>(
      std::vector<std::string>{RPLIDAR_SIM, "--link", link.string(), "--path-file",
                               path_file.string()},
      TestProcess::Options().set_log_file(_home.path() / "simulator.log"));
  // Both files must exist before the link path can be written into the configuration; the
  // simulator log is attached to the error for diagnosis.
  if (!wait_until([&] { return fs::exists(path_file) && fs::exists(link); }, 10s)) {
    throw std::runtime_error("scanner simulator did not come up: " + _simulator->log());
  }
  std::ofstream config(_config_file);
  if (with_failing_camera) {
    config << "base_front_camera:\n  enable: true\n  name: camera_front\n  topic: camera/front\n";
  }
  config << "lidar:\n  enable: true\n  name: lidar\n  topic: lidar/scan\n  serial_port: "
         << link.string() << "\n";
}

std::map<std::string, std::string> LidarBench::environment() const {
  return {{"HOME", _home.path().string()}, {"QUILNET_ZENOH_CONFIG", _bus_config.string()},
          {"ROBOT_NAME", _robot},          {"ROBOT_MODEL", ""},
          {"KORVANE_CONFIG", ""},          {"SPDLOG_LEVEL", "debug"}};
}

bool LidarBench::receives_scan(std::chrono::duration<double> timeout) const {
  quilnet::Subscriber subscriber(
      _robot + "/lidar/scan",
      quilnet::Config::for_endpoint("tcp/127.0.0.1:" + std::to_string(_port)));
  // Readiness and receiving each get the whole timeout, so the call can wait up to twice
  // `timeout`; it returns true only for a scan with at least one range.
  subscriber.wait_ready(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  const auto sample =
      subscriber.receive(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (!sample) return false;
  const auto scan = quilnet::serialization::deserialize_lidar_2d(sample->payload);
  return !scan.ranges.empty();
}

}  // namespace korvane::testing
