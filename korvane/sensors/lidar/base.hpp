#pragma once
// The lidar base: LidarConfig, the configuration record shared by every lidar, and
// BaseLidarSensor, the abstract lidar sensor. Both extend the sensor core unchanged in lifecycle.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "korvane/core/base.hpp"
#include "korvane/core/config_fields.hpp"

namespace korvane {

// Configuration of every lidar: the nine SensorConfig fields, then these four. Made like every
// record: construct with name and type, assign fields, validate() once.
struct LidarConfig : SensorConfig {
  LidarConfig(std::string name, SensorType type) : SensorConfig(std::move(name), type) {}

  double scan_rate = 10.0;  // Hz; becomes rate_hz when rate_hz is 0
  double range_min = 0.15;  // scan distance unit
  double range_max = 12.0;  // scan distance unit
  std::string device_path = "/dev/ttyUSB0";

  // The SensorConfig checks, then: rate_hz 0 takes scan_rate, a still empty topic becomes
  // "lidar", and the type becomes LIDAR whatever was given.
  void validate() override;
};

template <class Config>
constexpr auto lidar_config_fields() {
  return concat_fields(sensor_config_fields<Config>(),
                       std::array{
                           config_field<Config, &LidarConfig::scan_rate>("scan_rate"),
                           config_field<Config, &LidarConfig::range_min>("range_min"),
                           config_field<Config, &LidarConfig::range_max>("range_max"),
                           config_field<Config, &LidarConfig::device_path>("device_path"),
                       });
}

// The abstract lidar sensor. Adds only the typed view of its configuration; lifecycle, node,
// publisher, publishing thread and counters are those of BaseSensor. Made as a shared_ptr like
// every sensor; a concrete lidar supplies _read_data and _serialize_data.
class BaseLidarSensor : public BaseSensor {
 public:
  explicit BaseLidarSensor(std::shared_ptr<LidarConfig> config);

  // "name", "type" ("LiDAR"), "device_path", "scan_rate", "range" [range_min, range_max], in
  // this order. Reads the configuration only; callable from any thread.
  nlohmann::ordered_json get_device_info() const;

 protected:
  // Logs that the lidar is initialized at its scan rate; opens nothing.
  void _initialize_hardware() override;

  std::shared_ptr<LidarConfig> _lidar_config;  // the same object as _config
};

}  // namespace korvane
