/*
 * Implements the 2D lidar base class and the degree-to-radian step of its configuration.
 * Lidar2DConfig::validate derives radian copies of the angular fields, and the constructor turns
 * them into a point count that is fixed for the sensor's life. Each read either forwards what the
 * scan callback returns or builds a simulated scan from the configuration, using noise from one
 * locked generator. _serialize_data and deserialize_data convert between scan records and lidar
 * scan messages through lidar_scan.hpp, and _filter_scan rewrites a scan's ranges in place.
 */
#include "korvane/sensors/lidar/lidar2d.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>

#include "korvane/utils/log.hpp"
#include "korvane/utils/text.hpp"
#include "quilnet/serialization.hpp"

namespace korvane {
namespace {

constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

double wall_clock_seconds() {
  using namespace std::chrono;
  // Seconds since the epoch as a real; used as the timestamp of simulated scans and as the
  // fallback time for decoded messages that carry none.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One process-wide generator of normal draws, shared by every simulated lidar.
double normal_draw(double mean, double stddev) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // The generator is shared by every caller, so draws are serialised; the static locals themselves
  // are built once, and the generator is seeded only on the first call.
  std::lock_guard lock(mutex);
  return std::normal_distribution<double>(mean, stddev)(generator);
}

long long point_count(const Lidar2DConfig& config) {
  // Reads the radian fields, so validate() must already have derived them: at their 0.0 defaults
  // the quotient is 0/0, which is NaN and raises ValueError.
  const double quotient = (config.angle_max_rad - config.angle_min_rad) / config.resolution_rad;
  if (std::isnan(quotient)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(quotient)) throw ValueError("cannot convert float infinity to integer");
  constexpr double limit = 9.2e18;  // within long long, with room for the added point
  if (std::fabs(quotient) >= limit) {
    throw ValueError("point count out of range: " + format_real(quotient));
  }
  // Truncates toward zero and then adds the first point: a quotient of 4.0 gives 5 points and 3.9
  // gives 4. A reversed field with a quotient of -3.5 gives -2, which _simulated_scan clamps to 0.
  return static_cast<long long>(quotient) + 1;
}

}  // namespace

double scan_time_for(double scan_rate) {
  // Only an exact 0 is refused; a negative rate yields a negative scan time.
  if (scan_rate == 0) throw ZeroDivisionError("float division by zero");
  return 1.0 / scan_rate;
}

void Lidar2DConfig::validate() {
  // The base checks run first, so a failing base validation leaves the radian copies untouched.
  LidarConfig::validate();
  angle_min_rad = angle_min * RADIANS_PER_DEGREE;
  angle_max_rad = angle_max * RADIANS_PER_DEGREE;
  resolution_rad = resolution * RADIANS_PER_DEGREE;
}

BaseLidar2DSensor::BaseLidar2DSensor(std::shared_ptr<Lidar2DConfig> config,
                                     ScanCallback scan_callback)
    : BaseLidarSensor(config),
      _lidar2d_config(std::move(config)),
      _scan_callback(std::move(scan_callback)),
      _num_points(point_count(*_lidar2d_config)) {}

LidarScan2D BaseLidar2DSensor::deserialize_data(quilnet::serialization::ByteView data) {
  // A message without a timestamp gets the time at which it is decoded.
  return lidar_scan_from_message(quilnet::serialization::deserialize_lidar_2d(data),
                                 wall_clock_seconds());
}

void BaseLidar2DSensor::_initialize_hardware() {
  // With a callback, the base hardware initialisation is skipped entirely.
  if (_scan_callback) {
    log::info("Using scan callback for {}", _config->name);
    return;
  }
  BaseLidarSensor::_initialize_hardware();
  log::info("2D LiDAR {}: {} points @ {} Hz", _config->name, _num_points,
            format_real(_lidar2d_config->scan_rate));
}

std::any BaseLidar2DSensor::_read_data() {
  if (_scan_callback) {
    auto scan = _scan_callback();
    // A callback returning nothing yields an empty std::any rather than a scan.
    if (!scan) return {};
    return std::move(*scan);
  }
  return _simulated_scan();
}

LidarScan2D BaseLidar2DSensor::_simulated_scan() const {
  const auto& config = *_lidar2d_config;
  const auto n = static_cast<std::size_t>(std::max(_num_points, 0LL));
  std::vector<double> ranges(n, config.range_max);
  // Marks the object over indices n/4 up to but not including n/2; for n = 1441 that is 360
  // through 719, each set to 2.0 plus normal noise with stddev 0.1.
  for (std::size_t i = n / 4; i < n / 2; ++i) ranges[i] = 2.0 + normal_draw(0.0, 0.1);

  LidarScan2D scan;
  scan.timestamp = wall_clock_seconds();
  scan.angle_min = config.angle_min_rad;
  scan.angle_max = config.angle_max_rad;
  scan.angle_increment = config.resolution_rad;
  scan.time_increment = 0.0;
  scan.scan_time = scan_time_for(config.scan_rate);
  scan.range_min = config.range_min;
  scan.range_max = config.range_max;
  scan.ranges = std::move(ranges);
  // All intensities are 0.0, so relative_qualities finds nothing above 0 and the published message
  // carries no qualities.
  if (config.include_intensities) scan.intensities.assign(n, 0.0);
  return scan;
}

quilnet::Bytes BaseLidar2DSensor::_serialize_data(const std::any& data) {
  // Throws std::bad_any_cast when the value is not a LidarScan2D, including the empty value
  // produced by a callback that returned nothing.
  return serialize_lidar_scan(std::any_cast<const LidarScan2D&>(data));
}

LidarScan2D& BaseLidar2DSensor::_filter_scan(LidarScan2D& scan) const {
  auto filtered = median_filter3(scan.ranges);
  for (double& value : filtered) {
    // Upper bound last, so a range_min above range_max yields range_max rather than undefined.
    value = std::min(std::max(value, _lidar2d_config->range_min), _lidar2d_config->range_max);
  }
  scan.ranges = std::move(filtered);
  return scan;
}

}  // namespace korvane
