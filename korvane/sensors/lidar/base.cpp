/*
 * Completes lidar configuration with its defaults and gives every lidar its initialization log and
 * a device description built only from the configuration.
 */
#include "korvane/sensors/lidar/base.hpp"

#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"

namespace korvane {

void LidarConfig::validate() {
  SensorConfig::validate();
  // Runs after the base checks, so those see rate_hz 0. With the defaults, rate_hz becomes 10.0.
  if (rate_hz == 0) rate_hz = scan_rate;
  if (topic.empty()) topic = "lidar";
  // Any given type is overwritten.
  type = SensorType::LIDAR;
}

BaseLidarSensor::BaseLidarSensor(std::shared_ptr<LidarConfig> config)
    : BaseSensor(config), _lidar_config(std::move(config)) {}

void BaseLidarSensor::_initialize_hardware() {
  log::info("LiDAR {} initialized @ {} Hz", _config->name, format_real(_lidar_config->scan_rate));
}

nlohmann::ordered_json BaseLidarSensor::get_device_info() const {
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["name"] = _config->name;
  info["type"] = "LiDAR";
  info["device_path"] = _lidar_config->device_path;
  info["scan_rate"] = _lidar_config->scan_rate;
  // A two-element array, for example [0.15, 12.0] with the defaults.
  info["range"] =
      nlohmann::ordered_json::array({_lidar_config->range_min, _lidar_config->range_max});
  return info;
}

}  // namespace korvane
