#pragma once
// SensorManager: turns one robot sensor configuration into running sensors and stops them again.
//
// Owns, for its whole life, the bus router that it hosts when none answered at start; in
// multi-process mode one SensorProcess per started sensor (keyed by slot name, in start order); in
// single-process mode the sensor objects it started. Made from a configuration (or the preset of
// the robot model from the environment); `start` launches every enabled sensor, `get_sensor_status`
// reports liveness, `shutdown` stops everything within bounded time. Destruction shuts down. For
// one thread at a time (the launching process's main flow).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane/config/base.hpp"
#include "korvane/launch_record.hpp"

namespace quilnet {
class Router;
}  // namespace quilnet

namespace korvane {

class BaseSensor;
class SensorProcess;

// Slot name → alive, in start order.
using SensorStatusMap = std::vector<std::pair<std::string, bool>>;

class SensorManager {
 public:
  explicit SensorManager(std::optional<RobotSensorsConfig> config = std::nullopt,
                         bool use_multiprocess = true);
  SensorManager(const SensorManager&) = delete;
  SensorManager& operator=(const SensorManager&) = delete;
  ~SensorManager();

  // The sensor launch record of the group in the slot `sensor_name`.
  static LaunchRecord _prepare_sensor_config(const std::string& sensor_name,
                                             const SensorGroupConfig& sensor_config);
  void start();
  // Nothing watches or restarts sensor processes between start and shutdown.
  void _monitor_processes() {}
  void shutdown();
  SensorStatusMap get_sensor_status();

  bool running() const { return _running; }

  RobotSensorsConfig config;
  bool use_multiprocess;
  std::vector<std::pair<std::string, std::shared_ptr<BaseSensor>>> sensors;
  std::vector<std::pair<std::string, std::unique_ptr<SensorProcess>>> processes;

 private:
  void _start_sensor(const std::string& name, const SensorGroupConfig& group);
  void _shutdown_processes();
  void _shutdown_sensors();

  bool _running = false;
  std::unique_ptr<quilnet::Router> _router;
};

}  // namespace korvane
