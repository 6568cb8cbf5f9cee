// Uses the public names of the library root and prints what a test can check.
#include <korvane/korvane.hpp>
#include <korvane/sensor_executable.hpp>

#include <iostream>
#include <memory>
#include <type_traits>

static_assert(std::is_abstract_v<korvane::BaseSensor>);

int main() {
  std::cout << "version " << korvane::version << "\n";
  for (const auto& model : korvane::SUPPORTED_ROBOTS) std::cout << "model " << model << "\n";
  const auto empty = korvane::get_default_config();
  std::cout << "default enabled " << empty.get_enabled_sensors().size() << "\n";
  const korvane::RobotSensorsConfig preset = korvane::get_robot_config("tovi-1");
  std::cout << "preset has lidar " << preset.lidar.has_value() << "\n";
  korvane::SensorManager manager(empty, /*use_multiprocess=*/true);
  std::cout << "statuses " << manager.get_sensor_status().size() << "\n";
  std::cout << "sensor program " << korvane::sensor_executable().string() << "\n";
  return 0;
}
