#pragma once
// The 2D lidar: Lidar2DConfig (angular field and step in degrees) and BaseLidar2DSensor, a
// concrete 2D lidar that takes its scans from a callback or simulates them, and publishes each as
// a lidar scan message. The scan record and its message live in lidar_scan.hpp.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "korvane/sensors/lidar/base.hpp"
#include "korvane/sensors/lidar/lidar_scan.hpp"
#include "korvane/utils/errors.hpp"

namespace korvane {

// Division of a real by zero, as the system reports it ("float division by zero").
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "ZeroDivisionError"; }
};

// The duration of one scan, 1 / scan_rate; ZeroDivisionError for a rate of 0.
double scan_time_for(double scan_rate);

// Configuration of a 2D lidar: the LidarConfig fields, then the field of view and step in
// degrees. validate() also computes the radian copies once; later changes of the degree fields do
// not move them.
struct Lidar2DConfig : LidarConfig {
  Lidar2DConfig(std::string name, SensorType type) : LidarConfig(std::move(name), type) {}

  double resolution = 0.25;   // degrees between points
  double angle_min = -180.0;  // degrees
  double angle_max = 180.0;   // degrees
  bool include_intensities = false;

  double angle_min_rad = 0.0;
  double angle_max_rad = 0.0;
  double resolution_rad = 0.0;

  void validate() override;
};

// The radian copies are derived by validate(), not fields.
template <class Config>
constexpr auto lidar2d_config_fields() {
  return concat_fields(
      lidar_config_fields<Config>(),
      std::array{
          config_field<Config, &Lidar2DConfig::resolution>("resolution"),
          config_field<Config, &Lidar2DConfig::angle_min>("angle_min"),
          config_field<Config, &Lidar2DConfig::angle_max>("angle_max"),
          config_field<Config, &Lidar2DConfig::include_intensities>("include_intensities"),
      });
}

// A concrete 2D lidar. With a scan callback, every read returns what the callback returns;
// without one, every read builds a simulated scan: a field empty at range_max but for an object
// at about 2.0 across its second quarter. Made as a shared_ptr like every sensor; the callback is
// called on the publishing thread and must be safe there.
class BaseLidar2DSensor : public BaseLidarSensor {
 public:
  using ScanCallback = std::function<std::optional<LidarScan2D>()>;

  // ValueError when the point count is not finite (a resolution of 0).
  explicit BaseLidar2DSensor(std::shared_ptr<Lidar2DConfig> config,
                             ScanCallback scan_callback = {});

  // The record that a lidar scan message describes (for receivers of the sensor's messages).
  static LidarScan2D deserialize_data(std::span<const std::uint8_t> data);

 protected:
  void _initialize_hardware() override;
  // A LidarScan2D, or nothing when the callback gives nothing.
  std::any _read_data() override;
  // The lidar scan message of a LidarScan2D.
  quilnet::Bytes _serialize_data(const std::any& data) override;
  // Replaces the scan's ranges by their 3-point median (0.0 beyond both ends), clamped to
  // [range_min, range_max] of the configuration; returns the same record.
  LidarScan2D& _filter_scan(LidarScan2D& scan) const;

  std::shared_ptr<Lidar2DConfig> _lidar2d_config;  // the same object as _config
  ScanCallback _scan_callback;
  long long _num_points;

 private:
  LidarScan2D _simulated_scan() const;
};

}  // namespace korvane
