#pragma once
// A bench for running the lidar for real: a private HOME, a bus endpoint of its own, a robot name
// of its own, the scanner simulator on a pseudo-terminal, and a sensor configuration file that
// enables the lidar on it (and, on request, a camera slot whose camera is not attached).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "process_fixture.hpp"

namespace korvane::testing {

class LidarBench {
 public:
  // Starts the simulator and waits for its terminal; throws when it does not come up.
  explicit LidarBench(bool with_failing_camera = false);

  const std::filesystem::path& home() const { return _home.path(); }
  const std::filesystem::path& config_file() const { return _config_file; }
  const std::string& robot() const { return _robot; }
  int port() const { return _port; }
  // HOME, QUILNET_ZENOH_CONFIG and ROBOT_NAME of this bench, ROBOT_MODEL and KORVANE_CONFIG unset.
  std::map<std::string, std::string> environment() const;
  // True when a lidar scan message of this robot arrives within `timeout`.
  bool receives_scan(std::chrono::duration<double> timeout) const;

 private:
  TempDir _home;
  int _port;
  std::filesystem::path _bus_config;
  std::string _robot;
  std::filesystem::path _config_file;
  std::unique_ptr<TestProcess> _simulator;
};

}  // namespace korvane::testing
