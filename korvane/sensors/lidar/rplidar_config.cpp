// RPLidarConfig's validation.

#include <string_view>

#include "korvane/sensors/lidar/rplidar.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"

namespace korvane {
namespace {

// An absent port and an empty string both count as not given, so "" cannot satisfy the requirement
// below.
bool is_empty(const std::optional<std::string>& port) { return !port || port->empty(); }

}  // namespace

void RPLidarConfig::validate() {
  // The base fields are checked first, so their errors are raised before the scanner's own.
  Lidar2DConfig::validate();
  if (is_empty(serial_port) && is_empty(udp_ip)) {
    throw ValueError("Either serial_port or udp_ip must be provided for RPLiDAR");
  }
  if (!is_empty(serial_port) && !is_empty(udp_ip)) {
    log::warning("Both serial_port and udp_ip provided, will use serial port");
  }
  if (min_quality < 0 || min_quality > 255) {
    throw ValueError("min_quality must be between 0-255, got " + std::to_string(min_quality));
  }
  if (downsample_factor < 1) {
    throw ValueError("downsample_factor must be >= 1, got " + std::to_string(downsample_factor));
  }
  // Runs only after every check passes, so a failed validation leaves device_path as this method
  // found it.
  if (!is_empty(serial_port)) device_path = *serial_port;
}

}  // namespace korvane
